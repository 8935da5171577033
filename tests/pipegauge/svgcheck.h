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
#include <QThread>
#include <QVector>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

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

// The pictures of several SVG files, rendered a few at a time; empty, with
// the reason in `problem`, when one cannot be.
inline QVector<QImage> rendered_all(const QStringList& svgs, QString& problem) {
    const int at_once = std::max(2, QThread::idealThreadCount());
    QVector<QImage> images;
    for (int first = 0; first < svgs.size(); first += at_once) {
        std::vector<std::unique_ptr<QProcess>> renderers;
        for (int i = first; i < std::min(static_cast<int>(svgs.size()), first + at_once); ++i) {
            renderers.push_back(std::make_unique<QProcess>());
            renderers.back()->start("rsvg-convert", {"-o", svgs[i] + ".png", svgs[i]});
        }
        for (size_t k = 0; k < renderers.size(); ++k) {
            QProcess& renderer = *renderers[k];
            const QString& svg = svgs[first + static_cast<int>(k)];
            if (!renderer.waitForFinished(60000) || renderer.exitStatus() != QProcess::NormalExit ||
                renderer.exitCode() != 0) {
                problem = "rsvg-convert (Debian's librsvg2-bin, in scripts/deps) could not "
                          "render " +
                          svg + ": " + renderer.errorString() + " " +
                          QString::fromUtf8(renderer.readAllStandardError());
                return {};
            }
            images.push_back(QImage(svg + ".png"));
        }
    }
    return images;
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
    // Each text alone on a canvas wider than the picture, so that ink that
    // leaves the picture is still drawn; rendered side by side, as a picture
    // has dozens of texts and one renderer at a time is slow on a busy machine.
    QStringList sources, files;
    QRegularExpressionMatchIterator texts =
        QRegularExpression("<text[^>]*>(.*?)</text>").globalMatch(svg);
    while (texts.hasNext()) {
        const QString source = texts.next().captured(0);
        const QString alone = QString("%1.text%2.svg").arg(path).arg(sources.size());
        QFile one(alone);
        if (!one.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            problem = "cannot write " + alone;
            return {};
        }
        one.write((head + source + "\n</svg>\n").toUtf8());
        sources << source;
        files << alone;
    }
    const QVector<QImage> images = rendered_all(files, problem);
    if (images.isEmpty() && !files.isEmpty())
        return {};
    QVector<TextBox> boxes;
    for (int i = 0; i < images.size(); ++i) {
        const QImage image = images[i].convertToFormat(QImage::Format_ARGB32);
        int left = image.width(), top = image.height(), right = -1, bottom = -1;
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(line[x]) > 40) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        if (right < 0)
            continue; // nothing drawn: a blank text
        QXmlStreamReader words(sources[i]);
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
