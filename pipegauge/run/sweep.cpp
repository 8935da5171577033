// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/run/sweep.h"

#include "pipegauge/base/jsonline.h"
#include "pipegauge/base/setuperror.h"
#include "pipegauge/base/stopsignal.h"
#include "pipegauge/base/textformat.h"
#include "pipegauge/engine/transferplan.h"
#include "pipegauge/report/report.h"
#include "pipegauge/report/sweeppicture.h"
#include "pipegauge/results/outcomewords.h"

#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pipegauge {

namespace {

// Measures a grid of transfer sizes and queue depths by handing each planned cell to a runner the
// caller supplies, then reports the rates together. run_sweep announces the plan through
// start_lines, runs the cells in order with a console that holds their output, stores each whole
// cell's rate in one table and prints a cell_line for it. A failing cell or a stop signal only
// leaves the loop, so the table and the picture still come out with what was measured. A refused
// write of the opening or of a progress line returns at once instead.
std::string direction_word(Direction direction) {
    switch (direction) {
    case Direction::Write:
        return "write";
    case Direction::Read:
        return "read";
    default:
        return "loop";
    }
}

// The plan, before the first cell: what is measured and how long it takes.
std::string start_lines(const SweepPlan& plan, const SweepTarget& target,
                        const RunSettings& settings) {
    // Indexed by the numeric value of settings.pattern, so the order here must follow PatternKind.
    const char* const patterns[] = {"counter", "mod63", "random"};
    // Counts planned cells only, not skipped ones: 20 cells of 3 s give 60 s.
    const double total = plan.cell_seconds * static_cast<double>(plan.cells.size());
    if (settings.json) {
        std::vector<uint64_t> sizes(plan.sizes.begin(), plan.sizes.end());
        std::vector<uint64_t> depths(plan.depths.begin(), plan.depths.end());
        std::vector<JsonLine> skipped;
        for (const SweepCell& cell : plan.skipped)
            skipped.push_back(
                JsonLine().number("transfer_size", cell.transfer_size).number("depth", cell.depth));
        // The seed is null unless the pattern is random, even when the settings carry one, because
        // the other patterns do not use it.
        return JsonLine()
            .text("event", "sweep_start")
            .text("direction", direction_word(target.direction))
            .text("endpoints", target.endpoints)
            .numbers("sizes", sizes)
            .numbers("depths", depths)
            .number("cells", plan.cells.size())
            .objects("skipped", skipped)
            .text("pattern", patterns[static_cast<int>(settings.pattern)])
            .number_or_null("seed",
                            settings.pattern == PatternKind::Random ? settings.seed : std::nullopt)
            .flag("verify", settings.verify)
            .general("cell_seconds", plan.cell_seconds)
            .general("total_seconds", total)
            .object("default", JsonLine()
                                   .number("transfer_size", plan.default_queue.transfer_size)
                                   .number("depth", plan.default_queue.depth))
            .str();
    }
    // Needs at least one size and one depth, and both lists in ascending order, since the ends are
    // printed as the range.
    std::string text =
        format("sweep: %s %s, %zu sizes (%s to %s) \xc3\x97 %zu depths (1 to %u)",
               direction_word(target.direction).c_str(), target.endpoints.c_str(),
               plan.sizes.size(), size_text(plan.sizes.front()).c_str(),
               size_text(plan.sizes.back()).c_str(), plan.depths.size(), plan.depths.back());
    text += format(": %zu cells of %s each, about %s", plan.cells.size(),
                   duration_text(plan.cell_seconds).c_str(), duration_text(total).c_str());
    // Every cell sends the same stream, so a failing one can be run again.
    text += std::string("\nsweep: ") + patterns[static_cast<int>(settings.pattern)] + " pattern";
    if (settings.seed && settings.pattern == PatternKind::Random)
        text += format(", seed %llu", static_cast<unsigned long long>(*settings.seed));
    // A write brings no data back to the host, so verification is mentioned only for the other
    // directions.
    if (target.direction != Direction::Write)
        text += settings.verify ? ", verified" : ", not verified";
    if (!plan.size_limit.empty())
        text += "\nsweep: sizes end at " + size_text(plan.sizes.back()) + ": " + plan.size_limit;
    if (!plan.skipped.empty())
        text +=
            format("\nsweep: %zu cells not measured: ", plan.skipped.size()) + plan.skipped_reason;
    return text;
}

// `index` counts from 0 and is printed from 1. `is_default_only` shows in the text form alone; the
// JSON line does not carry it.
std::string cell_line(const RunSettings& settings, size_t index, size_t count,
                      const SweepCell& cell, const RunTally& tally, bool is_default_only) {
    if (settings.json)
        return JsonLine()
            .text("event", "sweep_cell")
            .number("cell", index + 1)
            .number("cells", count)
            .number("transfer_size", cell.transfer_size)
            .number("depth", cell.depth)
            .number("bytes", tally.bytes)
            .fixed("seconds", tally.seconds, 3)
            .fixed("mb_per_s", tally.mb_per_s, 3)
            .text("outcome", outcome_name(tally.outcome))
            .str();
    // The cell number is padded to the digits of the count so that the lines align: with 12 cells
    // the width is 2 and the third reads "[ 3/12]".
    const int width = static_cast<int>(std::to_string(count).size());
    return format("[%*zu/%zu] %-16s %10.2f MB/s%s", width, index + 1, count,
                  cell_text(cell).c_str(), tally.mb_per_s,
                  is_default_only ? "  (the default queue)" : "");
}

} // namespace

// Returns the failing cell's status, ExitOk for a full or a stopped sweep, or ExitTransferFailed
// when output or the picture cannot be written. `picture` may be null.
ExitCode run_sweep(const SweepPlan& plan, const SweepTarget& target, const RunSettings& settings,
                   Console& console, const CellRunner& run_cell, SweepPicture* picture) {
    SweepTable table(plan);
    if (!console.out(start_lines(plan, target, settings)))
        return ExitTransferFailed;
    ExitCode code = ExitOk;
    std::string ended = "every cell measured";
    bool stopped = false;
    for (size_t i = 0; i < plan.cells.size(); ++i) {
        const SweepCell& cell = plan.cells[i];
        // A fresh copy for each cell keeps one cell's size and depth out of the next. JSON is
        // turned off because the held lines are quoted as plain text in the error message.
        RunSettings cell_settings = settings;
        cell_settings.transfer_size = cell.transfer_size;
        cell_settings.depth = cell.depth;
        cell_settings.json = false;
        std::vector<std::string> held;
        Console quiet(&held);
        RunTally tally;
        ExitCode cell_code = ExitOk;
        try {
            cell_code = run_cell(cell_settings, quiet, tally);
        } catch (const SetupError& error) {
            cell_code = error.code();
            held.emplace_back(error.what());
            // A SetupError with status ExitOk means the set-up was stopped rather than failed.
            // Marking the tally Interrupted sends it to the stop branch below; otherwise it would
            // be stored as a measured cell.
            if (cell_code == ExitOk)
                tally.outcome = Outcome::Interrupted;
        } catch (const std::exception& error) {
            cell_code = ExitTransferFailed;
            held.emplace_back(error.what());
        }
        const std::string where =
            format("cell %zu of %zu, ", i + 1, plan.cells.size()) + cell_text(cell);
        // Tested before the stop signal, so a cell that fails while a stop is pending still counts
        // as a failure. The first held line joins the headline and the rest follow unchanged; with
        // nothing held, the exit status stands in.
        if (cell_code != ExitOk) {
            code = cell_code;
            console.error("sweep ended at " + where + ": " +
                          (held.empty() ? std::string("exit status ") + std::to_string(cell_code)
                                        : held.front()));
            for (size_t line = 1; line < held.size(); ++line)
                console.error(held[line]);
            ended = "ended at " + where + (held.empty() ? std::string() : ": " + held.front());
            break;
        }
        // The signal is asked for as well as the outcome, so a stop also takes effect when the
        // cell itself reports no interruption. `code` stays ExitOk.
        if (tally.outcome == Outcome::Interrupted || StopSignal::requested()) {
            // The stopped cell's figure is of part of its time: not a cell's.
            stopped = true;
            ended = format("%s after %zu of %zu cells", kStoppedBySignal, table.measured(),
                           plan.cells.size());
            break;
        }
        table.set(i, tally.mb_per_s);
        // True for a cell whose size or depth is not on the grid's axes: with depths 1, 2 and 4, a
        // cell at depth 3 is marked as there for the default queue.
        const bool extra =
            std::find(plan.sizes.begin(), plan.sizes.end(), cell.transfer_size) ==
                plan.sizes.end() ||
            std::find(plan.depths.begin(), plan.depths.end(), cell.depth) == plan.depths.end();
        if (!console.out(cell_line(settings, i, plan.cells.size(), cell, tally, extra)))
            return ExitTransferFailed;
    }
    // In JSON the same words go into the "message" member below. A failure has already been told
    // through console.error.
    if (stopped && !settings.json)
        console.out("sweep " + ended);
    if (settings.json) {
        console.out(JsonLine()
                        .text("event", "sweep")
                        .text("outcome", code != ExitOk ? std::string("failed")
                                         : stopped      ? outcome_name(Outcome::Interrupted)
                                                        : outcome_name(Outcome::Completed))
                        .text("message", ended)
                        .members(table.json_members())
                        .str());
    } else {
        console.out(table.text());
    }
    // A stopped sweep is passed to the picture as a good one. A picture that cannot be written
    // changes the status only if the sweep had none to report, so the first failure is kept.
    if (picture) {
        if (const auto problem = picture->write(table, code == ExitOk, ended)) {
            console.error(*problem);
            return code == ExitOk ? ExitTransferFailed : code;
        }
    }
    return code;
}

} // namespace pipegauge
