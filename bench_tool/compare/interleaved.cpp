/*
 * Runs an old and a new program in turn, round by round, and merges each side's reports into one
 * whose runs a comparison can pair by round. Both target files are created before the first run
 * and committed after the last. Each run is a child process that writes its report to a temporary
 * file, which is read back only after the child ended with status 0. The running child and the
 * last signal are shared with a signal handler. One run that fails ends everything, and its status
 * is returned without reports.
 */
#include "bench_tool/compare/interleaved.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench_tool/bench_program.hpp"
#include "bench_tool/compare/compare_main.hpp"
#include "bench_tool/compare/comparison.hpp"
#include "measure/statistics.hpp"
#include "report/atomic_file.hpp"
#include "report/report_file.hpp"
#include "report/report_keys.hpp"
#include "report/report_reader.hpp"
#include "report/report_text.hpp"
#include "search/program.hpp"

// POSIX leaves this declaration to the program; it gives each child the environment of this
// process.
extern char** environ;

namespace primesearch::bench {

using nlohmann::json;
namespace keys = measure::report_keys;

namespace {

const std::string kCompare = std::string(kProgram) + " compare";

// The options a round sets itself, or that make a run of another kind than one repetition of the
// search; each with why it cannot be given.
struct Refused {
  // The option is the whole word without a value; given() also finds it written with "=value".
  // Options that merely begin alike, such as --checkpoint and --checkpoint-every, each need their
  // own entry.
  const char* option;
  const char* why;
};
constexpr std::array kRefused{
    Refused{"--repetitions", "each round runs one repetition a side: give --rounds"},
    Refused{"--json", "each side's report goes to --old-json and --new-json"},
    Refused{"--duration", "a soak is not a round's run"},
    Refused{"--sweep-workers", "a sweep's runs have different counts of threads"},
    Refused{"--baseline", "the comparison is compare's own"},
    Refused{"--threshold", "give it to compare, before or after the programs"},
    Refused{"--checkpoint", "a round's run is not resumed"},
    Refused{"--checkpoint-every", "a round's run is not resumed"},
    Refused{"--plot", "a round's run draws nothing"},
};

// The child being waited for, and a signal that came meanwhile: passed on to the child, which
// then ends with its report, so that the rounds stop where they are.
volatile std::sig_atomic_t runningChild = 0;
volatile std::sig_atomic_t signalSeen = 0;

// Records the signal before looking for a child, the reverse of runChild, which stores the child
// before looking for a signal. Whichever comes first, one of the two sees the other's value, so a
// signal that arrives during a start is not lost. Only sig_atomic_t variables and kill are used,
// as a handler may interrupt anything.
extern "C" void passSignalOn(int signal) {
  signalSeen = signal;
  if (runningChild > 0) {
    kill(static_cast<pid_t>(runningChild), signal);
  }
}

// Walks back from the end until it has met one newline more than count, as the text's closing
// newline is the first. With a count of 2, "a\nb\nc\n" is cut after the newline behind "a" and
// gives "b\nc\n"; a shorter text is returned whole.
std::string lastLines(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t lines = 0; start > 0 && lines <= count;) {
    --start;
    lines += text[start] == '\n' ? 1U : 0U;
  }
  return text.substr(start == 0 ? 0 : start + 1);
}

// A file that cannot be opened gives an empty string, so a failure message still goes out, only
// without the child's words.
std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A temporary file beside `target` (so on a file system that can hold the report), removed when
// this goes.
class Temporary {
 public:
  explicit Temporary(const std::string& target, const char* what) {
    // mkstemp writes the chosen name over the X's in this string, which is why it must be a
    // writable variable and is kept as the path afterwards.
    std::string pattern = measure::folderOf(target) + "/.primesearch-compare-" + what + "-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      // Only the name is needed, as the child opens the file itself. An empty path_ is the sign
      // that creation failed, and then there is nothing to remove.
      close(fd);
      path_ = pattern;
    }
  }
  ~Temporary() {
    if (!path_.empty()) {
      unlink(path_.c_str());
    }
  }
  // A copy would remove the same file a second time, or while the other still uses it.
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// Runs `arguments` (the program first) with standard output to /dev/null and standard error to
// `errorLog`, in a process group of its own so that a signal from the terminal reaches it once,
// passed on by this process. Returns the wait status, or -1 with errno when it could not start.
int runChild(const std::vector<std::string>& arguments, const std::string& errorLog) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    // The spawn call wants char* without const. The pointers lead into the caller's strings, which
    // outlive the call.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  // Searches PATH when the program's name has no slash. The error number is returned, not put in
  // errno, so it is copied there below for the caller's message.
  const int failed = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  // Must come before the check of signalSeen; a signal between the two lines may reach the child
  // twice, but the opposite order could miss it.
  runningChild = child;
  if (signalSeen != 0) {
    kill(child, signalSeen);  // a signal that came as it started
  }
  int status = 0;
  // A handled signal can interrupt the wait while the child is still finishing, so the wait is
  // taken up again.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Once the child is reaped its number may go to another process, which the handler must not
  // signal.
  runningChild = 0;
  return status;
}

// Finds "--json" and "--json=x" but not "--json-lines": after the option's own letters, the word
// must end or go on with an equals sign.
bool given(const std::vector<std::string>& arguments, std::string_view option) {
  return std::any_of(arguments.begin(), arguments.end(), [option](const std::string& word) {
    return word == option ||
           (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=');
  });
}

json spreadJson(const std::vector<double>& values) {
  const measure::Spread spread = measure::spreadOf(values);
  return {{"median", spread.median},
          {"min", spread.min},
          {"max", spread.max},
          {"mean", spread.mean},
          {"stddev", spread.stddev}};
}

// One run of one side: its report, or the status to end with.
struct RoundRun {
  // Filled exactly when the run succeeded; otherwise status says what the whole command ends with.
  std::optional<json> report;
  int status = 0;
};

// Makes one run from start to parsed report. The two temporary files live as long as this call, so
// the report and the error text are read into memory before it returns, and they are removed on
// every way out.
RoundRun runOnce(const std::string& program, const std::vector<std::string>& benchArguments,
                 const std::vector<std::string>& rateArguments, const std::string& reportBeside,
                 const char* side, std::size_t round) {
  const Temporary report(reportBeside, "run");
  const Temporary errors(reportBeside, "errors");
  if (report.path().empty() || errors.path().empty()) {
    complain(kCompare, fmt::format("cannot create a temporary file beside '{}': {}", reportBeside,
                                   std::strerror(errno)));
    return {.report = std::nullopt, .status = kStatusCannotCompare};
  }
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), benchArguments.begin(), benchArguments.end());
  arguments.insert(arguments.end(), rateArguments.begin(), rateArguments.end());
  for (const char* word : {"--repetitions", "1", "--json"}) {
    arguments.emplace_back(word);
  }
  arguments.push_back(report.path());
  const int status = runChild(arguments, errors.path());
  if (status < 0) {
    complain(kCompare, fmt::format("cannot run the {} program '{}': {}", side, program,
                                   std::strerror(errno)));
    return {.report = std::nullopt, .status = kStatusCannotCompare};
  }
  const std::string said = lastLines(fileText(errors.path()), 12);
  // Names the round, the side and the program along with the end of what it printed, because the
  // file holding that is gone after the return.
  auto failed = [&](const std::string& what, int exitStatus) {
    complain(kCompare, fmt::format("round {}, the {} program '{}' {}; the end of its standard "
                                   "error:\n{}",
                                   round, side, program, what, said));
    return RoundRun{.report = std::nullopt, .status = exitStatus};
  };
  // Checked before the exit status, which has a meaning only for a child that ended by itself. The
  // result follows the shell's convention: signal 15 gives 143.
  if (WIFSIGNALED(status)) {
    return failed(fmt::format("was ended by signal {}", WTERMSIG(status)), 128 + WTERMSIG(status));
  }
  const int code = WEXITSTATUS(status);
  if (code != 0) {
    return failed(fmt::format("ended with status {}", code), code == 2 ? 2 : code);
  }
  measure::ReadReport read = measure::readReport(report.path());
  if (!read.report) {
    return failed("wrote no report it could read: " + read.error, kStatusCannotCompare);
  }
  return {.report = std::move(read.report), .status = 0};
}

}  // namespace

// Returns the reason for the first refused option found, in the table's order, or an empty string
// when the arguments can be used.
std::string interleavedArgumentsProblem(const std::vector<std::string>& benchArguments) {
  for (const Refused& refused : kRefused) {
    if (given(benchArguments, refused.option)) {
      return fmt::format("--run does not take {}: {}", refused.option, refused.why);
    }
  }
  return "";
}

// Starts from a copy of the first round's report and replaces what belonged to that round alone,
// so roundReports must not be empty. Settings and machine details are those of the first round.
// Three rounds of one run each give three runs with rounds 1, 2 and 3.
json mergedSideReport(const std::vector<json>& roundReports, const std::string& session,
                      const char* side) {
  json merged = roundReports.front();
  json runs = json::array();
  bool passed = true;
  for (std::size_t at = 0; at < roundReports.size(); ++at) {
    const json& report = roundReports[at];
    const json& context = report.value(keys::kContext, json::object());
    // Each run is taken as a copy, because it gains fields here while the round's report stays as
    // it was.
    for (json run : report.value(keys::kRuns, json::array())) {
      // Counts from 1, and both sides number by position, so equal numbers mean runs of the same
      // round. This relies on each round having added one report to either side.
      run[kRoundKey] = at + 1;
      const json loads = context.value("load_average", json::array());
      if (!loads.empty() && loads[0].is_number()) {
        run[kLoadAtStartKey] = loads[0];
      }
      if (const std::optional<double> others = otherProgramsOf(report)) {
        run[kOtherProgramsKey] = *others;
      }
      run[kRunWarningsKey] = context.value("warnings", json::array());
      // One run without a "passed" verdict makes the whole side failed.
      passed = passed && run.value(keys::kVerdict, "") == "passed";
      runs.push_back(std::move(run));
    }
  }
  merged[keys::kRuns] = runs;
  merged["run_count"] = runs.size();
  // Each round was run with one repetition, so the copied setting has to be raised to the number
  // of runs now held.
  merged[keys::kSettings][keys::kRepetitions] = runs.size();
  merged[keys::kContext]["warnings"] = json::array();  // each run carries its round's
  merged.erase("timeline");                            // the first round's alone
  merged[keys::kVerdict] = passed ? "passed" : "failed";
  json summary = {{"runs_left_out", 0}};
  for (const char* key :
       {keys::kWallSeconds, keys::kDivisionsPerSecond, keys::kEfficiencyFraction}) {
    std::vector<double> values;
    for (const json& run : runs) {
      // A run without the figure is skipped, so the spread may cover fewer values than there are
      // runs.
      if (run.contains(key) && run[key].is_number()) {
        values.push_back(run[key].get<double>());
      }
    }
    summary[key] = spreadJson(values);
  }
  merged["summary"] = summary;
  merged[kInterleavedKey] = {{kSessionKey, session},
                             {"side", side},
                             {"rounds", roundReports.size()},
                             {"order", "old first in odd rounds, new first in even ones"}};
  return merged;
}

// Needs at least one round, since the session and the merged reports are made from the first ones.
InterleavedResult runInterleaved(const InterleavedPlan& plan) {
  std::string why;
  // Creating both files before any run makes a path that cannot be written fail at once, not after
  // all the rounds.
  std::optional<measure::ReportFile> oldFile = measure::ReportFile::create(plan.oldReportPath, why);
  if (!oldFile) {
    complain(kCompare, fmt::format("cannot write '{}': {}", plan.oldReportPath, why));
    return {.reports = std::nullopt, .status = kStatusCannotCompare};
  }
  std::optional<measure::ReportFile> newFile = measure::ReportFile::create(plan.newReportPath, why);
  if (!newFile) {
    complain(kCompare, fmt::format("cannot write '{}': {}", plan.newReportPath, why));
    return {.reports = std::nullopt, .status = kStatusCannotCompare};
  }
  // No SA_RESTART flag is set, so a signal can interrupt waitpid, which runChild allows for.
  struct sigaction passOn {};
  passOn.sa_handler = passSignalOn;
  sigemptyset(&passOn.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &passOn, nullptr);
  }
  std::vector<std::string> rateArguments;  // once measured; a rate given is in benchArguments
  std::vector<json> oldRounds;
  std::vector<json> newRounds;
  json sharedOneCore;
  for (std::size_t round = 1; round <= plan.rounds; ++round) {
    // Odd rounds run old then new, even rounds new then old: four rounds go old new, new old, old
    // new, new old. A steady drift of the machine thus does not always fall on the same side.
    const bool oldFirst = round % 2 == 1;
    for (const bool old : {oldFirst, !oldFirst}) {
      const char* side = old ? "old" : "new";
      RoundRun ran =
          runOnce(old ? plan.oldProgram : plan.newProgram, plan.benchArguments, rateArguments,
                  old ? plan.oldReportPath : plan.newReportPath, side, round);
      if (!ran.report) {
        return {.reports = std::nullopt, .status = ran.status};
      }
      // Null only until the first run ends: a report without this section yields an empty object,
      // which is not null, so the block runs once.
      if (sharedOneCore.is_null()) {
        // The first run's rate is every later run's, measured once whatever the order.
        sharedOneCore = ran.report->value(keys::kOneCore, json::object());
        // value() returns a copy that this reference keeps alive, so rate stays usable while
        // sharedOneCore is replaced below.
        const json& rate = sharedOneCore.value(keys::kDivisionsPerSecond, json());
        if (rateArguments.empty() && !given(plan.benchArguments, "--one-core-rate") &&
            rate.is_number()) {
          // Seventeen digits let the later runs read back exactly the measured double. A rate
          // already among the caller's arguments is left alone.
          rateArguments = {"--one-core-rate", fmt::format("{:.17g}", rate.get<double>())};
          sharedOneCore = {{keys::kDivisionsPerSecond, rate},
                           {keys::kSource, fmt::format("measured once, by round 1's {} run, and "
                                                       "given to every other run",
                                                       side)}};
        }
      }
      (old ? oldRounds : newRounds).push_back(std::move(*ran.report));
    }
    // The time of the report's first run, or 0 when it has none, for the progress line only.
    const auto wall = [](const json& report) {
      const json& runs = report.value(keys::kRuns, json::array());
      return runs.empty() ? 0.0 : runs.front().value(keys::kWallSeconds, 0.0);
    };
    complain(kCompare, fmt::format("round {} of {}: old {:.3f} s, new {:.3f} s", round, plan.rounds,
                                   wall(oldRounds.back()), wall(newRounds.back())));
  }
  // One string goes into both reports as the mark that they were run together; the process number
  // separates two sessions begun at the same moment.
  const std::string session =
      fmt::format("{} {}", oldRounds.front().value("started_at_utc", ""), getpid());
  InterleavedReports reports{.oldReport = mergedSideReport(oldRounds, session, "old"),
                             .newReport = mergedSideReport(newRounds, session, "new")};
  // Overwrites the section each merged report copied from its first round, so that both sides name
  // the same rate and the same source.
  reports.oldReport[keys::kOneCore] = sharedOneCore;
  reports.newReport[keys::kOneCore] = sharedOneCore;
  // The old side is committed first, so an error on the new side comes when the old report has
  // already been committed.
  for (auto [file, report] :
       {std::pair{&oldFile, &reports.oldReport}, std::pair{&newFile, &reports.newReport}}) {
    if (!(*file)->commit(measure::jsonText(*report), why)) {
      complain(kCompare,
               fmt::format("error writing the report to '{}': {}", (*file)->target(), why));
      return {.reports = std::nullopt, .status = kStatusWriteFailed};
    }
  }
  return {.reports = std::move(reports), .status = 0};
}

}  // namespace primesearch::bench
