// SPDX-License-Identifier: GPL-3.0-or-later
// What a test asks of a picture pipegauge drew: that a real SVG renderer
// shows it, which colours it holds, and the text it carries.
#pragma once

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QXmlStreamReader>

#include <cstdlib>

namespace svgcheck {

// The picture an SVG renderer makes of `svg`: a null image, with the reason in
// `problem`, when it cannot. The renderer is librsvg's, as a viewer would use.
inline QImage rendered(const QString& svg, QString& problem) {
    const QString png = svg + ".png";
    QProcess renderer;
    renderer.start("rsvg-convert", {"-o", png, svg});
    if (!renderer.waitForFinished(30000) || renderer.exitStatus() != QProcess::NormalExit ||
        renderer.exitCode() != 0) {
        problem = "rsvg-convert (Debian's librsvg2-bin, in scripts/deps) could not render " + svg +
                  ": " + renderer.errorString() + " " +
                  QString::fromUtf8(renderer.readAllStandardError());
        return {};
    }
    return QImage(png);
}

// Pixels of about this colour: what a chart drew with it.
inline int pixels_of(const QImage& image, QRgb colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (std::abs(qRed(pixel) - qRed(colour)) < 24 &&
                std::abs(qGreen(pixel) - qGreen(colour)) < 24 &&
                std::abs(qBlue(pixel) - qBlue(colour)) < 24)
                ++count;
        }
    }
    return count;
}

// The text of every element of an SVG file, each <text> a line.
inline QString svg_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QXmlStreamReader xml(&file);
    QString text;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("text"))
            text += xml.readElementText() + "\n";
    }
    return xml.hasError() ? "XML error: " + xml.errorString() : text;
}

} // namespace svgcheck
