// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program's close path with a consistency test running: started
// under the emulator, it starts a 100-test run, closes the window after the
// third successful test, prints the last line of the log view and exits with
// the event loop's code, as the program does.
#include "app/usbtestapp.h"

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextEdit>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    USBTestApp window;
    window.show();
    window.max_tests_spinbox->setValue(100);
    QObject::connect(window.progress_bar, &QProgressBar::valueChanged, &window, [&window](int v) {
        if (v == 3)
            window.close();
    });
    window.test_random_button->click();
    const int status = app.exec();
    std::printf("last: %s\n", qPrintable(window.log_output->document()->lastBlock().text()));
    return status;
}
