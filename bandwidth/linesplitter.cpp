#include "linesplitter.h"

LineSplitter::LineSplitter(const QByteArray& encoding) : decoder(encoding) {}

QStringList LineSplitter::feed(const QByteArray& bytes) {
    QStringList lines;
    const QString text = decoder.decode(bytes);
    const auto size = text.size();
    decltype(text.size()) run_start = 0;
    if (cr_pending && size > 0) {
        // The held line ends here; an LF right after its CR is part of that end.
        cr_pending = false;
        lines.append(partial);
        partial.clear();
        if (text.at(0) == QLatin1Char('\n'))
            run_start = 1;
    }
    // Runs of ordinary characters are copied in one go: a flood of output is
    // mostly such runs.
    for (auto i = run_start; i < size; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            continue;
        partial.append(text.constData() + run_start, i - run_start);
        if (c == QLatin1Char('\r')) {
            if (i + 1 == size) {
                // Cannot tell CR from CR LF yet: hold the line until more arrives.
                cr_pending = true;
                return lines;
            }
            if (text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        }
        lines.append(partial);
        partial.clear();
        run_start = i + 1;
    }
    partial.append(text.constData() + run_start, size - run_start);
    return lines;
}

QStringList LineSplitter::finish() {
    QStringList lines;
    if (cr_pending) {
        lines.append(partial);
        partial.clear();
        cr_pending = false;
    }
    if (decoder.hasPendingBytes())
        partial.append(QChar(QChar::ReplacementCharacter));
    if (!partial.isEmpty())
        lines.append(partial);
    partial.clear();
    return lines;
}
