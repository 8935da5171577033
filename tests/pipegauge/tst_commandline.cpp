// SPDX-License-Identifier: GPL-3.0-or-later
// The command line: what each form asks for, and how bad forms are refused by
// the real program (usage on standard error, exit status 2).
#include "pipegauge/cli/options.h"

#include <QProcess>
#include <QtTest>

using namespace pipegauge;

// Qt Test keeps each table value in a QVariant, so an enum used as a column type has to be known
// to Qt's meta-type system. The macro specialises a template of the global namespace, which is why
// it stands outside any namespace block and spells the enum's full name; the addColumn calls below
// use the same spelling.
Q_DECLARE_METATYPE(pipegauge::Direction)
Q_DECLARE_METATYPE(pipegauge::PatternKind)

namespace {

// Turns one readable line into the argument list the parser takes, without the program's own name
// in front. There is no quoting: "read --time 5" becomes three arguments, and an argument that is
// empty or holds a space cannot be written this way.
ParsedCommandLine parse(const QString& line) {
    std::vector<std::string> args;
    // Skipping empty parts matters for the empty line: a plain split would give one empty
    // argument, while the "nothing" row of the bad forms needs an empty list.
    for (const QString& arg : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        args.push_back(arg.toStdString());
    return parse_command_line(args);
}

} // namespace

// Qt Test runs the private slots as test functions. A slot named after another with _data fills
// its table first, and the other slot then runs once for each row. One group of slots calls the
// parser inside this process through parse(); the group with QProcess starts the built program and
// looks at its streams and exit status. A new row has to give a value for every column of its
// table.
class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    // The expected values for ordinary runs, checked by good_forms. A row's values follow the line
    // in the order of the addColumn calls, and Qt Test asserts that each has exactly its column's
    // type, hence 5.0 rather than 5 for the seconds.
    void good_forms_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<pipegauge::Direction>("direction");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("depth"); // 0: left to the plan (the endpoint and the speed)
        QTest::addColumn<bool>("verify");
        QTest::addColumn<bool>("json");
        QTest::addColumn<pipegauge::PatternKind>("pattern");

        // Write and read get this pattern when the line has no --pattern, so the rows without that
        // option expect it too. The loop, latency and check tables below expect other defaults.
        const auto counter = PatternKind::Counter;
        // The window's form: defaults everywhere.
        QTest::newRow("window form")
            << "0x04b4 0x000c 0x81 read" << 0x04b4 << 0x000c << 0x81 << Direction::Read << 5.0 << 0
            << 0 << false << false << counter;
        // Both the digits and the X of the prefix may be upper case. 0xFFFF is also the largest
        // vendor ID accepted; 0x10000 is refused in the bad forms.
        QTest::newRow("write, upper-case hex")
            << "0xFFFF 0X00F0 0x0F write" << 0xffff << 0x00f0 << 0x0f << Direction::Write << 5.0
            << 0 << 0 << false << false << counter;
        // IDs and endpoints are hexadecimal with or without the prefix: "4b4" is 0x04b4, and "f0"
        // is 0x00f0.
        QTest::newRow("hex without prefix")
            << "4b4 f0 2 write" << 0x04b4 << 0x00f0 << 0x02 << Direction::Write << 5.0 << 0 << 0
            << false << false << counter;
        // Option values given as the next argument. The depth of 256 is the upper limit, as the
        // bad forms refuse 257, and 1.5 shows that seconds may have a fraction.
        QTest::newRow("every option, spaced")
            << "0x04b4 0x00f0 0x81 read --time 1.5 --size 4096 --depth 256 --verify --json "
               "--pattern mod63"
            << 0x04b4 << 0x00f0 << 0x81 << Direction::Read << 1.5 << 4096 << 256 << true << true
            << PatternKind::Mod63;
        // Options may come before, between or after the positional arguments, with the value
        // attached by an equals sign. Size 1 and depth 1 are the lower limits, since 0 is refused
        // for both.
        QTest::newRow("options with =, before the positionals")
            << "--time=2 --size=1 --depth=1 0x04b4 0x00f0 0x81 read --pattern=counter" << 0x04b4
            << 0x00f0 << 0x81 << Direction::Read << 2.0 << 1 << 1 << false << false << counter;
        // 16777216 is 16 * 1024 * 1024 bytes. The bad forms hold the other side of this limit,
        // 16777217.
        QTest::newRow("largest size")
            << "0x1 0x2 0x81 read --size 16777216" << 1 << 2 << 0x81 << Direction::Read << 5.0
            << 16777216 << 0 << false << false << counter;
    }

    // --time 0 runs until a signal; --reconnect and --summary-every are taken
    // by the modes that stream, the period defaulting to a minute.
    void long_run_forms_data() {
        // The last two columns go together: a period of 60 with period_given false is the default,
        // while the same 60 typed by the user would have the flag set.
        QTest::addColumn<QString>("line");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("reconnect");
        QTest::addColumn<int>("period");
        QTest::addColumn<bool>("period_given");
        // Zero is kept as 0.0 in the options and not replaced by a long time, so code that reads
        // the seconds has to treat 0 as "no end" itself.
        QTest::newRow("until stopped")
            << "0x04b4 0x00f0 0x81 read --time 0" << 0.0 << false << 60 << false;
        // One second is the shortest period, as 0 and 0.5 are refused in the bad forms.
        QTest::newRow("a loop that outlives resets, periods of a second")
            << "0x04b4 0x00f0 0x01 loop --reconnect --summary-every=1 --time 0" << 0.0 << true << 1
            << true;
        // 86400 is 24 * 3600 seconds, and 604800 is seven of those days, so this run has room for
        // seven periods. It also shows that neither value is cut down to a smaller limit.
        QTest::newRow("a write with periods of a day")
            << "0x04b4 0x00f0 0x01 write --summary-every 86400 --time 604800" << 604800.0 << false
            << 86400 << true;
    }

    void long_run_forms() {
        QFETCH(QString, line);
        QFETCH(double, seconds);
        QFETCH(bool, reconnect);
        QFETCH(int, period);
        QFETCH(bool, period_given);
        const ParsedCommandLine parsed = parse(line);
        // Compared before anything else so that a line the parser refuses fails with the parser's
        // own words, rather than with a puzzling difference in some option further down.
        QCOMPARE(parsed.error, std::string());
        QCOMPARE(parsed.action, ParsedCommandLine::Action::Run);
        QCOMPARE(parsed.options.seconds, seconds);
        QCOMPARE(parsed.options.reconnect, reconnect);
        // QCOMPARE wants the same type on both sides, and the column is an int, so the option is
        // converted first. The int(...) conversions in the other tests are there for the same
        // reason.
        QCOMPARE(int(parsed.options.summary_every), period);
        QCOMPARE(parsed.options.summary_every_given, period_given);
    }

    // A run sums up each period only when it is longer than a minute, runs
    // until stopped, or asks; the run's settings carry the answer.
    void period_of_the_run_data() {
        // A period of 0 in this table means that the run prints no sums along the way, whatever
        // default the options hold.
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("period");
        QTest::newRow("a short run") << "0x04b4 0x00f0 0x81 read --time 5" << 0;
        // The limit itself counts as short: 60 gives no periods, while 60.5 in the next row gives
        // periods of 60 seconds. A comparison with >= instead of > would fail here.
        QTest::newRow("a minute exactly") << "0x04b4 0x00f0 0x81 read --time 60" << 0;
        QTest::newRow("past a minute") << "0x04b4 0x00f0 0x81 read --time 60.5" << 60;
        // Numerically 0 is below a minute, but it stands for a run without an end, so it needs its
        // own case in the decision.
        QTest::newRow("until stopped") << "0x04b4 0x00f0 0x01 loop --time 0" << 60;
        // An explicit period wins over the length of the run: 5 seconds would give no periods, but
        // asking for 2 gives 2. The row after it does the same for a long run, where 30 replaces
        // the default of 60.
        QTest::newRow("a short run that asks")
            << "0x04b4 0x00f0 0x01 write --time 5 --summary-every 2" << 2;
        QTest::newRow("a long run that asks")
            << "0x04b4 0x00f0 0x01 loop --time 120 --summary-every 30" << 30;
    }

    void period_of_the_run() {
        QFETCH(QString, line);
        const ParsedCommandLine parsed = parse(line);
        QCOMPARE(parsed.error, std::string());
        // Goes through both steps, from the line to the options and from the options to the run's
        // settings, because the decision about the period shows only in the settings. QTEST
        // compares with the current row's value in the named column.
        QTEST(int(run_settings(parsed.options).period_seconds), "period");
    }

    // Every choice of the command line that a run acts on reaches its
    // settings: one forgotten would be ignored without a word.
    void run_settings_keep_every_choice_data() {
        // No single line can hold all the options, as several exclude each other: --count belongs
        // to latency, --resets to check and --no-verify to loop. The rows share them out, so an
        // option added later needs a place in a row whose mode accepts it.
        QTest::addColumn<QString>("line");
        // The values differ from the defaults on purpose. With --time 5, a setting that was not
        // copied and kept a default of 5 would still compare equal; 7.5 shows the loss.
        QTest::newRow("one way") << "0x1234 0xabcd 0x84 read --time 7.5 --size 3072 --depth 5 "
                                    "--verify --pattern mod63 --seed 99 --vary --json "
                                    "--reconnect --bus 3 --address 9";
        // The parser accepts --usbdk on every platform, so this row needs no condition. The
        // refusal off Windows comes from the program and is tested with the real program further
        // down.
        QTest::newRow("write") << "0x04b4 0x00f0 0x02 write --zlp --usbdk --time 0";
        QTest::newRow("loop") << "0x04b4 0x00f0 0x02 loop --in 0x86 --no-verify --pattern counter";
        QTest::newRow("latency") << "0x04b4 0x00f0 0x01 latency --count 40 --time 9";
        QTest::newRow("check") << "0x04b4 0x00f0 check 0x02 0x82 --resets 4 --pattern random";
    }

    // Compares the settings with the parsed options and not with written-out values, so a row is
    // just a line; whether the line was parsed rightly is the business of the other tests. A
    // choice newly added to both structures is covered only once it has a comparison here and a
    // row that sets it.
    void run_settings_keep_every_choice() {
        QFETCH(QString, line);
        const ParsedCommandLine parsed = parse(line);
        QCOMPARE(parsed.error, std::string());
        const Options& o = parsed.options;
        const RunSettings s = run_settings(o);
        QCOMPARE(s.vendor_id, o.vendor_id);
        QCOMPARE(s.product_id, o.product_id);
        QCOMPARE(s.endpoint, o.endpoint);
        QCOMPARE(s.direction, o.direction);
        QCOMPARE(s.seconds, o.seconds);
        // Whether the time was typed is carried apart from the time itself, since a typed 5 and
        // the default of 5 are the same number.
        QCOMPARE(s.seconds_given, o.seconds_given);
        QCOMPARE(s.transfer_size, o.transfer_size);
        QCOMPARE(s.depth, o.depth);
        QCOMPARE(s.verify, o.verify);
        QCOMPARE(s.pattern, o.pattern);
        QCOMPARE(s.pattern_given, o.pattern_given);
        QCOMPARE(s.seed, o.seed);
        QCOMPARE(s.in_endpoint, o.in_endpoint);
        QCOMPARE(s.json, o.json);
        QCOMPARE(s.vary, o.vary);
        QCOMPARE(s.zero_packet, o.zero_packet);
        // A failed QCOMPARE returns from the test, so past this line both places are set or both
        // are unset. That is what makes it valid to dereference s.place after testing only
        // o.place.
        QCOMPARE(s.place.has_value(), o.place.has_value());
        if (o.place) {
            QCOMPARE(s.place->bus, o.place->bus);
            QCOMPARE(s.place->address, o.place->address);
            QCOMPARE(s.place->source, o.place->source);
        }
        QCOMPARE(s.round_trips, o.round_trips);
        QCOMPARE(s.resets, o.resets);
        QCOMPARE(s.reconnect, o.reconnect);
        QCOMPARE(s.usbdk, o.usbdk);
    }

    void good_forms() {
        QFETCH(QString, line);
        const ParsedCommandLine parsed = parse(line);
        QCOMPARE(parsed.error, std::string());
        QCOMPARE(parsed.action, ParsedCommandLine::Action::Run);
        const Options& o = parsed.options;
        // QTEST fetches the named column of the current row and compares it, which spares a QFETCH
        // for each. The name is a plain string checked at run time, so renaming a column means
        // changing it here as well.
        QTEST(int(o.vendor_id), "vendor");
        QTEST(int(o.product_id), "product");
        QTEST(int(o.endpoint), "endpoint");
        QTEST(o.direction, "direction");
        QTEST(o.seconds, "seconds");
        QTEST(int(o.transfer_size), "size");
        QTEST(int(o.depth), "depth");
        QTEST(o.verify, "verify");
        QTEST(o.json, "json");
        QTEST(o.pattern, "pattern");
    }

    // Loop: verified by default with a seeded random stream, which a counter
    // would miss a lost 64 KiB block in; every default can be overridden.
    void loop_forms_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<pipegauge::PatternKind>("pattern");
        // A seed can take all 32 bits: 0xdeadbeef is 3735928559, above the 2147483647 an int can
        // hold. The wider signed type also leaves -1 free to mean that no seed was given.
        QTest::addColumn<qlonglong>("seed"); // -1: none given
        QTest::addColumn<int>("in");         // 0: the default
        // Neither --verify nor --pattern is typed here, yet both are expected to be in force. A
        // read with an equally bare line expects no checking and the counter pattern.
        QTest::newRow("defaults") << "0x04b4 0x00f0 0x01 loop" << true << PatternKind::Random
                                  << -1ll << 0;
        QTest::newRow("seed and IN endpoint")
            << "0x04b4 0x00f0 0x02 loop --seed 0xdeadbeef --in 0x85" << true << PatternKind::Random
            << 0xdeadbeefll << 0x85;
        // Turning checking off and choosing the pattern are separate choices, and this row
        // replaces both defaults at once.
        QTest::newRow("counter, unchecked")
            << "0x04b4 0x00f0 0x01 loop --pattern counter --no-verify" << false
            << PatternKind::Counter << -1ll << 0;
    }
    void loop_forms() {
        QFETCH(QString, line);
        const ParsedCommandLine parsed = parse(line);
        QCOMPARE(parsed.error, std::string());
        QCOMPARE(parsed.options.direction, Direction::Loop);
        QTEST(parsed.options.verify, "verify");
        QTEST(parsed.options.pattern, "pattern");
        // The seed is optional, and an absent one has to stay apart from a seed of 0, so absence
        // becomes -1 before the comparison.
        QTEST(parsed.options.seed ? qlonglong(*parsed.options.seed) : -1ll, "seed");
        QTEST(int(parsed.options.in_endpoint.value_or(0)), "in");
    }

    // Latency: checked with a seeded random stream by default, one round trip
    // at a time; --count alone lasts until the round trips are done.
    void latency_forms_data() {
        // The table has no column for checking because every latency row expects it on;
        // latency_forms verifies that directly.
        QTest::addColumn<QString>("line");
        QTest::addColumn<pipegauge::PatternKind>("pattern");
        QTest::addColumn<qlonglong>("count"); // -1: none
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("in");
        QTest::newRow("defaults") << "0x04b4 0x00f0 0x01 latency" << PatternKind::Random << -1ll
                                  << 5.0 << 0;
        // With a count and no time, the usual 5 seconds give way to kMaxSeconds. Otherwise 1000
        // slow round trips could be cut off by a time nobody asked for.
        QTest::newRow("count alone") << "0x04b4 0x00f0 0x01 latency --count 1000"
                                     << PatternKind::Random << 1000ll << kMaxSeconds << 0;
        // When both limits are typed, both are kept as given. The size, --zlp and --report have no
        // column: for them the row shows only that latency accepts them.
        QTest::newRow("count and time, pattern, IN endpoint, picture")
            << "0x04b4 0x00f0 0x02 latency --count=7 --time 2 --pattern mod63 --in 0x85 "
               "--size 1000 --zlp --report run.svg"
            << PatternKind::Mod63 << 7ll << 2.0 << 0x85;
    }
    void latency_forms() {
        QFETCH(QString, line);
        const ParsedCommandLine parsed = parse(line);
        QCOMPARE(parsed.error, std::string());
        QCOMPARE(parsed.options.direction, Direction::Latency);
        QVERIFY(parsed.options.verify);
        QTEST(parsed.options.pattern, "pattern");
        QTEST(parsed.options.round_trips ? qlonglong(*parsed.options.round_trips) : -1ll, "count");
        QTEST(parsed.options.seconds, "seconds");
        QTEST(int(parsed.options.in_endpoint.value_or(0)), "in");
    }

    // Check: the options it documents work, whatever the pattern; its seed
    // seeds the varied lengths and the random stream of the streaming cases.
    void check_forms_data() {
        // pattern_given has a column of its own because check's default, mod63, can also be typed;
        // the pattern alone would not tell the two apart.
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("out"); // 0: the first loop found
        QTest::addColumn<int>("in");
        QTest::addColumn<pipegauge::PatternKind>("pattern");
        QTest::addColumn<bool>("pattern_given");
        QTest::addColumn<qlonglong>("seed"); // -1: none given
        QTest::addColumn<bool>("json");
        QTest::newRow("defaults") << "0x04b4 0x00f0 check" << 0 << 0 << PatternKind::Mod63 << false
                                  << -1ll << false;
        // A seed is accepted here although the pattern is not random, whereas a loop with
        // --pattern counter refuses one.
        QTest::newRow("seed with the default pattern")
            << "0x04b4 0x00f0 check --seed 5" << 0 << 0 << PatternKind::Mod63 << false << 5ll
            << false;
        // The seed may be hexadecimal, 0x10 being 16. The pattern equals the default, so the only
        // trace of its having been typed is pattern_given.
        QTest::newRow("seed with mod63 asked for")
            << "0x04b4 0x00f0 check --pattern mod63 --seed=0x10" << 0 << 0 << PatternKind::Mod63
            << true << 16ll << false;
        // For check the endpoints follow the word "check", OUT first and then IN, unlike the other
        // modes, where the OUT endpoint comes before the mode and --in names the other.
        QTest::newRow("every option")
            << "--json 0x04b4 0x00f0 check 0x02 0x82 --pattern random --seed 7 --bus 1 --address 2"
            << 0x02 << 0x82 << PatternKind::Random << true << 7ll << true;
    }
    void check_forms() {
        QFETCH(QString, line);
        const ParsedCommandLine parsed = parse(line);
        QCOMPARE(parsed.error, std::string());
        QCOMPARE(parsed.options.direction, Direction::Check);
        QTEST(int(parsed.options.endpoint), "out");
        QTEST(int(parsed.options.in_endpoint.value_or(0)), "in");
        QTEST(parsed.options.pattern, "pattern");
        QTEST(parsed.options.pattern_given, "pattern_given");
        QTEST(parsed.options.seed ? qlonglong(*parsed.options.seed) : -1ll, "seed");
        QTEST(parsed.options.json, "json");
    }

    // list and describe move no data; describe names its device as a run does.
    void looking_forms_data() {
        // The expected vendor is 0 for list, which names no device and so leaves the field unset.
        QTest::addColumn<QString>("line");
        QTest::addColumn<pipegauge::Direction>("direction");
        QTest::addColumn<int>("vendor");
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("bus"); // 0: no place asked
        QTest::newRow("list") << "list" << Direction::List << 0 << false << 0;
        QTest::newRow("list --json, options first")
            << "--json list" << Direction::List << 0 << true << 0;
        QTest::newRow("describe") << "0x04b4 0x00f0 describe" << Direction::Describe << 0x04b4
                                  << false << 0;
        // Bus and address are typed in the two option styles, one with a space and one with an
        // equals sign. They have to come together: the bad forms refuse --bus alone.
        QTest::newRow("describe one of several")
            << "0x04b4 0x00f0 describe --bus 3 --address=7 --json" << Direction::Describe << 0x04b4
            << true << 3;
    }
    void looking_forms() {
        QFETCH(QString, line);
        QFETCH(int, bus);
        const ParsedCommandLine parsed = parse(line);
        QCOMPARE(parsed.error, std::string());
        QCOMPARE(parsed.action, ParsedCommandLine::Action::Run);
        QTEST(parsed.options.direction, "direction");
        QTEST(int(parsed.options.vendor_id), "vendor");
        QTEST(parsed.options.json, "json");
        // The place is optional and may be dereferenced only when set, so an unset one is turned
        // into bus 0, the table's mark for none.
        QCOMPARE(parsed.options.place ? int(parsed.options.place->bus) : 0, bus);
    }

    void help_and_version_win_over_everything_else() {
        QCOMPARE(parse("--help").action, ParsedCommandLine::Action::Help);
        // The line has several faults, each refused on its own: a product ID that is not
        // hexadecimal, missing arguments and a depth of 0. The help option comes last, so the
        // parser may not stop at the first fault before it has looked for it.
        QCOMPARE(parse("0x1 junk --depth 0 -h").action, ParsedCommandLine::Action::Help);
        QCOMPARE(parse("--version").action, ParsedCommandLine::Action::Version);
    }

    // Each complaint is a fragment that bad_forms looks for in the error. A short one such as
    // "--time" only asks that the right option is named; a longer one fixes the wording, so
    // rewording a message in the parser means changing its row here.
    void bad_forms_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("complaint"); // part of the error line

        QTest::newRow("nothing") << ""
                                 << "missing arguments";
        QTest::newRow("three positionals") << "0x04b4 0x00f0 0x81"
                                           << "missing arguments";
        QTest::newRow("five positionals") << "0x04b4 0x00f0 0x81 read extra"
                                          << "unexpected argument 'extra'";
        // 0x10000 is 65536, one more than a 16-bit ID can hold. Cut to 16 bits it would become 0
        // and pass for an ID.
        QTest::newRow("vendor too big") << "0x10000 0x00f0 0x81 read"
                                        << "vendor ID";
        QTest::newRow("vendor not hex") << "0xg4b4 0x00f0 0x81 read"
                                        << "vendor ID";
        // A prefix with no digits after it is not a number and must not be taken as 0.
        QTest::newRow("bare 0x") << "0x 0x00f0 0x81 read"
                                 << "vendor ID";
        // With its single dash, -1 is expected to reach the check of the product ID rather than be
        // reported as an unknown option.
        QTest::newRow("negative product") << "0x04b4 -1 0x81 read"
                                          << "product ID";
        // The low byte of 0x181 is 0x81, a valid endpoint. The range has to be checked before the
        // value is narrowed to a byte, or the run would quietly use another endpoint than the one
        // typed.
        QTest::newRow("endpoint too big") << "0x04b4 0x00f0 0x181 read"
                                          << "endpoint";
        QTest::newRow("direction") << "0x04b4 0x00f0 0x81 in"
                                   << "write, read, loop or latency";
        QTest::newRow("direction case") << "0x04b4 0x00f0 0x81 READ"
                                        << "write, read, loop or latency";
        QTest::newRow("unknown option") << "0x04b4 0x00f0 0x81 read --speed 3"
                                        << "unknown option --speed";
        QTest::newRow("time missing value") << "0x04b4 0x00f0 0x81 read --time"
                                            << "--time needs a value";
        // Only the plain "0" asks for a run without an end; the same value written as 0.0 is
        // refused.
        QTest::newRow("time zero, written otherwise") << "0x04b4 0x00f0 0x81 read --time 0.0"
                                                      << "--time";
        QTest::newRow("period of none") << "0x04b4 0x00f0 0x81 read --summary-every 0"
                                        << "--summary-every needs a whole number of seconds";
        QTest::newRow("period in fractions") << "0x04b4 0x00f0 0x81 read --summary-every 0.5"
                                             << "--summary-every needs a whole number of seconds";
        QTest::newRow("check, --reconnect")
            << "0x04b4 0x00f0 check --reconnect"
            << "--reconnect applies to write, read and loop; check ends when the device goes away";
        QTest::newRow("latency, --reconnect") << "0x04b4 0x00f0 0x01 latency --reconnect"
                                              << "--reconnect applies to write, read and loop";
        QTest::newRow("loop, --resets")
            << "0x04b4 0x00f0 0x01 loop --resets 3"
            << "--resets applies to check; loop does not reset the board";
        // The smallest value refused, next to the lower limit of 1 that the message names.
        QTest::newRow("check, no resets") << "0x04b4 0x00f0 check --resets 0"
                                          << "--resets needs a number of resets from 1 to 10000";
        QTest::newRow("check, resets in words") << "0x04b4 0x00f0 check --resets three"
                                                << "--resets needs a number of resets";
        QTest::newRow("check, --summary-every")
            << "0x04b4 0x00f0 check --summary-every 5"
            << "--summary-every applies to write, read and loop";
        QTest::newRow("time negative") << "0x04b4 0x00f0 0x81 read --time=-1"
                                       << "--time";
        // The whole argument has to be a number: reading the 5 and dropping the "s" would accept
        // units the program does not know.
        QTest::newRow("time with unit") << "0x04b4 0x00f0 0x81 read --time 5s"
                                        << "--time";
        // Common number parsers accept "nan", and every ordered comparison with it is false. A
        // check written as "below the minimum or above the maximum" would therefore let it
        // through.
        QTest::newRow("time nan") << "0x04b4 0x00f0 0x81 read --time nan"
                                  << "--time";
        QTest::newRow("size zero") << "0x04b4 0x00f0 0x81 read --size 0"
                                   << "--size";
        QTest::newRow("size too big") << "0x04b4 0x00f0 0x81 read --size 16777217"
                                      << "--size";
        // Sizes are decimal only, although IDs, endpoints and seeds may be written in hexadecimal.
        QTest::newRow("size hex") << "0x04b4 0x00f0 0x81 read --size 0x100"
                                  << "--size";
        QTest::newRow("depth zero") << "0x04b4 0x00f0 0x81 read --depth 0"
                                    << "--depth";
        QTest::newRow("depth too big") << "0x04b4 0x00f0 0x81 read --depth 257"
                                       << "--depth";
        QTest::newRow("pattern") << "0x04b4 0x00f0 0x81 read --pattern noise"
                                 << "--pattern";
        QTest::newRow("no-verify outside a loop") << "0x04b4 0x00f0 0x81 read --no-verify"
                                                  << "--no-verify applies to loop";
        QTest::newRow("--in outside a loop") << "0x04b4 0x00f0 0x01 write --in 0x81"
                                             << "does not apply to write";
        QTest::newRow("seed without the random pattern")
            << "0x04b4 0x00f0 0x01 loop --pattern counter --seed 5"
            << "does not apply to --pattern counter";
        // 4294967296 is 2 to the power 32, one past the largest 32-bit seed. Narrowed without a
        // check it would become seed 0.
        QTest::newRow("seed too big") << "0x04b4 0x00f0 0x01 loop --seed 4294967296"
                                      << "--seed";
        QTest::newRow("verify and no-verify") << "0x04b4 0x00f0 0x01 loop --verify --no-verify"
                                              << "contradict";
        // A flag with a value is an error even when the value seems to agree with it, as otherwise
        // --verify=no would turn checking on.
        QTest::newRow("flag with value") << "0x04b4 0x00f0 0x81 read --verify=yes"
                                         << "--verify takes no value";
        QTest::newRow("verify on write") << "0x04b4 0x00f0 0x01 write --verify"
                                         << "does not apply to write";
        // A second value would silently replace the first.
        QTest::newRow("time twice") << "0x04b4 0x00f0 0x81 read --time 1 --time 2"
                                    << "--time is given twice";
        // The same option in its two styles. Repeats have to be recognised by the name before the
        // equals sign; comparing whole arguments would see two different ones.
        QTest::newRow("in twice, once with =") << "0x04b4 0x00f0 0x01 loop --in 0x81 --in=0x82"
                                               << "--in is given twice";
        QTest::newRow("flag twice") << "0x04b4 0x00f0 0x81 read --json --json"
                                    << "--json is given twice";
        // Check sets its own amounts, so these would be ignored in silence.
        QTest::newRow("check, --time") << "0x04b4 0x00f0 check --time 1"
                                       << "--time does not apply to check";
        // Both options are out of place, but one complaint is reported, and it is the one about
        // --size. The next row therefore tests --depth by itself.
        QTest::newRow("check, --size and --depth") << "0x04b4 0x00f0 check --size 4096 --depth 3"
                                                   << "--size does not apply to check";
        QTest::newRow("check, --depth") << "0x04b4 0x00f0 check 0x01 --depth=3"
                                        << "--depth does not apply to check";
        QTest::newRow("check, --vary") << "0x04b4 0x00f0 check --vary"
                                       << "--vary and --zlp apply to write, read and loop";
        QTest::newRow("check, --no-verify") << "0x04b4 0x00f0 check --no-verify"
                                            << "check verifies what it loops";
        QTest::newRow("latency, --no-verify") << "0x04b4 0x00f0 0x01 latency --no-verify"
                                              << "latency checks every echo";
        QTest::newRow("latency, --depth") << "0x04b4 0x00f0 0x01 latency --depth 4"
                                          << "--depth does not apply to latency";
        QTest::newRow("latency, --vary") << "0x04b4 0x00f0 0x01 latency --vary"
                                         << "--vary applies to write, read and loop";
        QTest::newRow("--count outside latency") << "0x04b4 0x00f0 0x01 loop --count 5"
                                                 << "it does not apply to loop";
        QTest::newRow("--count of none") << "0x04b4 0x00f0 0x01 latency --count 0"
                                         << "--count";
        QTest::newRow("check, --report") << "0x04b4 0x00f0 check --report c.svg"
                                         << "check has no rates to draw";
        // list and describe would take a run's options and ignore them.
        QTest::newRow("list, an argument") << "list 0x04b4"
                                           << "unexpected argument '0x04b4'";
        // What describe takes before its name is two IDs and no endpoint, so a third number after
        // it is left over. Check, by contrast, takes endpoints in that position.
        QTest::newRow("describe, an endpoint") << "0x04b4 0x00f0 describe 0x81"
                                               << "unexpected argument '0x81'";
        QTest::newRow("describe, bad vendor") << "0xg 0x00f0 describe"
                                              << "vendor ID";
        QTest::newRow("describe, --time") << "0x04b4 0x00f0 describe --time 2"
                                          << "--time does not apply to describe";
        QTest::newRow("list, --report") << "list --report l.svg"
                                        << "--report does not apply to list";
        QTest::newRow("list, --bus") << "list --bus 1 --address 2"
                                     << "--bus does not apply to list: it lists every device";
        QTest::newRow("describe, bus alone") << "0x04b4 0x00f0 describe --bus 1"
                                             << "--bus and --address choose a device together";
        // The equals sign is there with nothing after it, so the value is present but empty. This
        // is a different case from an option at the end of the line with no value at all.
        QTest::newRow("--report without a name") << "0x04b4 0x00f0 0x01 loop --report="
                                                 << "--report needs the name";
        // --sweep tunes a queue: latency and check have none, list and
        // describe move no data, and what would change its cells behind
        // its back is refused.
        QTest::newRow("sweep, latency")
            << "0x04b4 0x00f0 0x01 latency --sweep"
            << "--sweep applies to write, read and loop; latency has one round trip in flight";
        QTest::newRow("sweep, check") << "0x04b4 0x00f0 check --sweep"
                                      << "--sweep applies to write, read and loop; check";
        QTest::newRow("sweep, list") << "list --sweep"
                                     << "--sweep does not apply to list";
        QTest::newRow("sweep, describe") << "0x04b4 0x00f0 describe --sweep"
                                         << "--sweep does not apply to describe";
        // In a sweep, --time is the length of each cell. Zero means running until stopped, so the
        // first cell would not end and the rest of the grid would not be reached.
        QTest::newRow("sweep, time 0") << "0x04b4 0x00f0 0x81 read --sweep --time 0"
                                       << "--sweep needs seconds for each cell";
        // 8192 lies below the sweep's smallest transfer of 16384 bytes, which would leave no size
        // to measure. The sweep forms show that 16384 itself is accepted.
        QTest::newRow("sweep, size below its smallest")
            << "0x04b4 0x00f0 0x81 read --sweep --size 8192"
            << "--sweep measures transfers from 16384 bytes";
        QTest::newRow("sweep, vary") << "0x04b4 0x00f0 0x01 write --sweep --vary"
                                     << "--vary draws each transfer's length";
        QTest::newRow("sweep, reconnect") << "0x04b4 0x00f0 0x01 loop --sweep --reconnect"
                                          << "--reconnect does not apply to --sweep";
        QTest::newRow("sweep, summary-every") << "0x04b4 0x00f0 0x01 loop --sweep --summary-every 5"
                                              << "--summary-every does not apply to --sweep";
        QTest::newRow("sweep twice") << "0x04b4 0x00f0 0x01 loop --sweep --sweep"
                                     << "--sweep is given twice";
        QTest::newRow("sweep with a value") << "0x04b4 0x00f0 0x01 loop --sweep=yes"
                                            << "--sweep takes no value";
    }

    // --sweep's cells last 2 s unless --time says; --size and --depth are
    // the grid's largest and are kept as given.
    void sweep_forms_data() {
        // Size and depth are 0 when not typed, as in the table of ordinary runs; the time differs,
        // with 2 seconds for a cell where a plain run has 5.
        QTest::addColumn<QString>("line");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("depth");
        QTest::newRow("defaults") << "0x04b4 0x00f0 0x81 read --sweep" << 2.0 << 0 << 0;
        QTest::newRow("time per cell")
            << "0x04b4 0x00f0 0x01 write --sweep --time 0.5" << 0.5 << 0 << 0;
        QTest::newRow("largest size and depth")
            << "0x04b4 0x00f0 0x01 loop --sweep --size 16384 --depth 4" << 2.0 << 16384 << 4;
    }

    void sweep_forms() {
        QFETCH(QString, line);
        QFETCH(double, seconds);
        QFETCH(int, size);
        QFETCH(int, depth);
        const ParsedCommandLine parsed = parse(line);
        // QVERIFY2 is used so that the parser's error is printed when the line is refused;
        // comparing the action alone would show only that it was not Run.
        QVERIFY2(parsed.action == ParsedCommandLine::Action::Run, parsed.error.c_str());
        QVERIFY(parsed.options.sweep);
        QCOMPARE(parsed.options.seconds, seconds);
        QCOMPARE(int(parsed.options.transfer_size), size);
        QCOMPARE(int(parsed.options.depth), depth);
    }

    void bad_forms() {
        QFETCH(QString, line);
        QFETCH(QString, complaint);
        const ParsedCommandLine parsed = parse(line);
        QCOMPARE(parsed.action, ParsedCommandLine::Action::Error);
        // The search is for a part of the message and is case-sensitive. On failure the whole
        // message is printed, so the row can be compared with what the parser really said.
        QVERIFY2(QString::fromStdString(parsed.error).contains(complaint), parsed.error.c_str());
    }

    // The program itself: a bad form ends before any USB work with the error,
    // the usage line on standard error, nothing on standard output, status 2.
    void program_refuses_bad_forms_data() {
        // The arguments are a list here, not a line to split, because they go straight to
        // QProcess, which passes each one on as a separate argument.
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no arguments") << QStringList{};
        QTest::newRow("bad option") << QStringList{"0x04b4", "0x00f0", "0x81", "read", "--nope"};
        QTest::newRow("bad depth")
            << QStringList{"0x04b4", "0x00f0", "0x81", "read", "--depth", "x"};
    }

    void program_refuses_bad_forms() {
        QFETCH(QStringList, args);
        QProcess process;
        // PIPEGAUGE_PATH is a string literal that has to be defined when this test is compiled; it
        // names the program to start.
        process.start(QStringLiteral(PIPEGAUGE_PATH), args);
        // This is false after ten seconds and also when the program could not be started, so
        // either case ends the test before the status and output are read.
        QVERIFY(process.waitForFinished(10000));
        // Checked before the exit code, which has no meaning if the program crashed.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
        // Trimming removes the final newline, which would otherwise yield an empty last entry and
        // spoil the count below.
        const QList<QByteArray> lines = process.readAllStandardError().trimmed().split('\n');
        // One line of error and five of usage. Adding a line to the usage text means changing this
        // number.
        QCOMPARE(lines.size(), 6);
        QVERIFY(lines[0].startsWith("pipegauge: "));
        QVERIFY(lines[1].startsWith("usage: pipegauge 0xVVVV 0xPPPP 0xEE write|read"));
        // All the user sees of the help: every form and option is in it.
        const QByteArray usage = lines.mid(1).join('\n');
        // The error line is left out of the search, so a word quoted there cannot stand in for one
        // missing from the usage. The spaces around "check" and "describe" make them match as
        // separate words and not as part of a longer one.
        for (const char* word : {" check ", " describe ", "pipegauge list", "[--vary]", "[--zlp]",
                                 "[--in 0xEE]", "[--seed N]", "[--sweep]"})
            QVERIFY2(usage.contains(word), word);
    }

    // Error lines quote what the user or a launcher gave; control characters in
    // it are shown as escapes, never sent to the terminal (where ESC [2J
    // would clear it, or ESC ] retitle the window).
    void program_shows_control_characters_as_escapes_data() {
        // Hostile text can arrive by two ways, the arguments and an environment variable, and a
        // row may use either.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("device_variable"); // null: unset
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("unknown option")
            << QStringList{"0x04b4", "0x00f0", "0x81", "read", "--no\x1b[2J"} << QString()
            << QByteArray("--no\\x1b[2J");
#ifndef Q_OS_WIN
        // A Windows program gets its arguments in the ANSI code page, which
        // has no C1 controls and no bidirectional ones: the character never
        // reaches it.
        QTest::newRow("bad value, with a C1 control")
            << QStringList{"0x04b4", "0x00f0", "0x81",
                           "read",   "--time", QString::fromUtf8("1\u009b1m")}
            << QString() << QByteArray("1\\x9b1m");
        // A bidirectional override would show the rest of the line backwards.
        QTest::newRow("bad value, with a right-to-left override")
            << QStringList{"0x04b4", "0x00f0", "0x81",
                           "read",   "--time", QString::fromUtf8("1\u202e2")}
            << QString() << QByteArray("1\\u202e2");
#endif
        // The arguments are valid, so the refusal can come only from the variable's value. ESC ] 0
        // ; starts a window title and BEL ends it; both have to come out as text.
        QTest::newRow("TALLYLOOP_USB_DEVICE")
            << QStringList{"0x04b4", "0x00f0", "0x81", "read"} << QString("1\x1b]0;owned\x07:2")
            << QByteArray("'1\\x1b]0;owned\\x07:2'");
    }

    void program_shows_control_characters_as_escapes() {
        QFETCH(QStringList, args);
        QFETCH(QString, device_variable);
        QFETCH(QByteArray, shown);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child inherits this process's environment, and a variable set on the developer's
        // machine would change what the program does. It is removed first and set again only for
        // the row that needs it.
        environment.remove("TALLYLOOP_USB_DEVICE");
        // Null means leave it unset. A test for an empty string would not do, as a variable that
        // is set but empty is something else.
        if (!device_variable.isNull())
            environment.insert("TALLYLOOP_USB_DEVICE", device_variable);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(PIPEGAUGE_PATH), args);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(err.contains(shown), err.constData());
        // Finding the escaped form is not enough, since the raw bytes could have been printed as
        // well. A failure shows the output in hexadecimal, so that the test's own report does not
        // send those bytes to a terminal.
        for (const char control : {'\x1b', '\x07'})
            QVERIFY2(!err.contains(control), err.toHex().constData());
        // U+009B as it looks in UTF-8, C2 9B. The loop above compares single bytes and would not
        // notice it; the next line does the same for U+202E, which is E2 80 AE.
        QVERIFY2(!err.contains("\xc2\x9b"), err.toHex().constData());
        QVERIFY2(!err.contains("\xe2\x80\xae"), err.toHex().constData());
    }

    // --usbdk asks libusb for its UsbDk backend, which only Windows has: off
    // Windows it is refused before libusb starts; on Windows without UsbDk
    // (as under Wine) libusb answers NOT_FOUND, and the line says what is
    // missing.
    void usbdk_is_refused_where_it_cannot_be_had_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("read") << QStringList{"0x04b4", "0x00f0", "0x81", "read", "--usbdk"};
        QTest::newRow("check") << QStringList{"0x04b4", "0x00f0", "check", "--usbdk"};
    }
    void usbdk_is_refused_where_it_cannot_be_had() {
        QFETCH(QStringList, args);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removed so that a device chosen by the developer's environment has no influence on which
        // message appears.
        environment.remove("TALLYLOOP_USB_DEVICE");
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(PIPEGAUGE_PATH), args);
        QVERIFY(process.waitForFinished(10000));
        const QByteArray err = process.readAllStandardError().trimmed();
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
#ifdef Q_OS_WIN
        // The command line is well formed, so the status is 3 and not the 2 of a refused form.
        QCOMPARE(process.exitCode(), 3);
        // Which message comes depends on the machine: without UsbDk the first, with it the search
        // goes on and ends in "not found". The second holds only while no device 04b4:00f0 is
        // attached.
        QVERIFY2(err.startsWith("pipegauge: --usbdk: UsbDk is not installed on this computer "
                                "(install it from https://github.com/daynix/UsbDk/releases, or "
                                "leave out --usbdk to use WinUSB)") ||
                     err.startsWith("pipegauge: device 04b4:00f0 not found"),
                 err.constData());
#else
        // Here the status is that of a bad form, but the comparison with the whole of standard
        // error shows that no usage lines follow the message.
        QCOMPARE(process.exitCode(), 2);
        QCOMPARE(err, QByteArray("pipegauge: --usbdk chooses libusb's UsbDk backend, which exists "
                                 "on Windows only"));
#endif
    }

    // Help that was asked for is a result and not an error, so it goes to standard output with
    // status 0, where it can be piped to a pager. The bad forms above send their usage to standard
    // error instead.
    void program_help_and_version_go_to_standard_output() {
        QProcess process;
        process.start(QStringLiteral(PIPEGAUGE_PATH), {"--help"});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        const QByteArray help = process.readAllStandardOutput();
        QVERIFY(help.startsWith("usage: pipegauge"));
        QVERIFY(help.contains("--verify"));
        QVERIFY(help.contains("Exit status"));

        // The same QProcess is used again, which works because the first program has finished and
        // its output has been read. QProcess does not start a second program while one is running.
        process.start(QStringLiteral(PIPEGAUGE_PATH), {"--version"});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardOutput().startsWith("pipegauge "));
    }
};

// Supplies main() with a QCoreApplication, so the tests run without a display. The generated moc
// file is included after it because the class with Q_OBJECT is defined in this source file, and
// that code needs the full definition in front of it.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
