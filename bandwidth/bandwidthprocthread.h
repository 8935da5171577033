#pragma once

#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>

#include <optional>

// Runs one child program and streams its output, standard error merged in, as
// lines. (Being written: see the bandwidth launcher issue.)
class BandwidthProcThread : public QThread {
    Q_OBJECT

public:
    explicit BandwidthProcThread(QStringList args, std::optional<QString> cwd = std::nullopt,
                                 std::optional<QProcessEnvironment> env = std::nullopt);

signals:
    void log_line(const QString& line);
    void finished(int status);

protected:
    void run() override;

private:
    const QStringList args;
    const std::optional<QString> cwd;
    const std::optional<QProcessEnvironment> env;
};
