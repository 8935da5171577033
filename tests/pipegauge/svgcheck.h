// SPDX-License-Identifier: GPL-3.0-or-later
// What a test asks of a picture pipegauge drew: that a real SVG renderer
// shows it, which colours it holds, and the text it carries.
#pragma once

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRectF>
#include <QRegularExpression>
#include <QString>
#include <QVector>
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

// One <text> of a picture as the renderer draws it: its words and the box of
// its ink in the picture's coordinates.
struct TextBox {
    QString text;
    QRectF ink;
};

// Every <text> of the picture at `path`, each rendered alone by librsvg on a
// canvas larger than the picture, so that ink outside the picture is seen.
// Empty, with the reason in `problem`, when the picture cannot be read or
// rendered. `size` gets the picture's width and height.
inline QVector<TextBox> text_boxes(const QString& path, QSizeF& size, QString& problem) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = "cannot read " + path;
        return {};
    }
    const QString svg = QString::fromUtf8(file.readAll());
    const QRegularExpressionMatch root =
        QRegularExpression(R"re(<svg [^>]*width="(\d+)" height="(\d+)")re").match(svg);
    if (!root.hasMatch()) {
        problem = "no width and height in " + path;
        return {};
    }
    size = QSizeF(root.captured(1).toDouble(), root.captured(2).toDouble());
    constexpr int kMargin = 300;
    const QString head = QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "
                                 "xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" "
                                 "viewBox=\"%3 %3 %1 %2\">\n")
                             .arg(size.width() + 2 * kMargin)
                             .arg(size.height() + 2 * kMargin)
                             .arg(-kMargin);
    QVector<TextBox> boxes;
    QRegularExpressionMatchIterator texts =
        QRegularExpression("<text[^>]*>(.*?)</text>").globalMatch(svg);
    const QString alone = path + ".text.svg";
    while (texts.hasNext()) {
        const QRegularExpressionMatch text = texts.next();
        QFile one(alone);
        if (!one.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            problem = "cannot write " + alone;
            return {};
        }
        one.write((head + text.captured(0) + "\n</svg>\n").toUtf8());
        one.close();
        const QImage image = rendered(alone, problem);
        if (image.isNull())
            return {};
        int left = image.width(), top = image.height(), right = -1, bottom = -1;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(image.pixel(x, y)) > 40) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        if (right < 0)
            continue; // nothing drawn: a blank text
        QXmlStreamReader words(text.captured(0));
        words.readNextStartElement();
        boxes.push_back({words.readElementText(), QRectF(left - kMargin, top - kMargin,
                                                         right - left + 1, bottom - top + 1)});
    }
    return boxes;
}

// What is wrong with the picture's text as a viewer would see it: a text
// whose ink leaves the picture, or two texts whose ink overlaps; empty when
// nothing is.
inline QStringList text_faults(const QVector<TextBox>& boxes, const QSizeF& size) {
    QStringList faults;
    const QRectF picture(0, 0, size.width(), size.height());
    for (int i = 0; i < boxes.size(); ++i) {
        if (!picture.contains(boxes[i].ink))
            faults << QString("\"%1\" leaves the picture").arg(boxes[i].text);
        for (int j = i + 1; j < boxes.size(); ++j) {
            // A pixel of antialiasing in common is not an overlap.
            const QRectF common = boxes[i].ink.intersected(boxes[j].ink);
            if (common.width() > 1 && common.height() > 1)
                faults << QString("\"%1\" overlaps \"%2\"").arg(boxes[i].text, boxes[j].text);
        }
    }
    return faults;
}

} // namespace svgcheck
