#pragma once

// The names of the JSON report that primesearch-bench and primesearch-mpi both write and that
// `primesearch-bench compare` reads, in one place so that writers and reader cannot drift apart.
// Figures carry their unit in the name (_seconds, _fraction, _per_second); counts need none.

namespace primesearch::measure::report_keys {

// The layout's version: raised whenever a key changes name or meaning.
inline constexpr int kSchemaVersion = 3;
// The oldest layout still read. From 2 to 3 only keys that nothing reads back changed: the
// summary's and the sweep's spreads took the suffix _spread, and the soak's maps keyed by processor
// became arrays in processor order.
inline constexpr int kOldestSchemaRead = 2;
inline constexpr char kSchema[] = "schema";

inline constexpr char kProgram[] = "program";  // {name, version, commit}
inline constexpr char kName[] = "name";
inline constexpr char kVersion[] = "version";
inline constexpr char kCommit[] = "commit";  // the full hash
inline constexpr char kStartedAtUtc[] = "started_at_utc";
inline constexpr char kHost[] = "host";
inline constexpr char kCommandLine[] = "command_line";

inline constexpr char kContext[] = "context";
inline constexpr char kCpuModel[] = "cpu_model";
inline constexpr char kProcessorsAllowed[] = "processors_allowed";           // a count
inline constexpr char kProcessorsAllowedList[] = "processors_allowed_list";  // as "0-3,8"
// The allowed, at most the control group's CPU quota rounded up.
inline constexpr char kProcessorsUsable[] = "processors_usable";
inline constexpr char kPath[] = "path";
inline constexpr char kCompiler[] = "compiler";
inline constexpr char kBuildType[] = "build_type";

inline constexpr char kSettings[] = "settings";
inline constexpr char kLimit[] = "limit";
inline constexpr char kTaskLimit[] = "task_limit";
inline constexpr char kWorkersBesideDriver[] = "workers_beside_driver";
inline constexpr char kRepetitions[] = "repetitions";

inline constexpr char kOneCore[] = "one_core";  // {divisions_per_second, source, [by_path]}
inline constexpr char kByPath[] = "by_path";    // {path name: divisions per second}
inline constexpr char kSource[] = "source";

inline constexpr char kRuns[] = "runs";
inline constexpr char kWallSeconds[] = "wall_seconds";
inline constexpr char kDivisionsPerSecond[] = "divisions_per_second";
inline constexpr char kEfficiencyFraction[] = "efficiency_fraction";
inline constexpr char kThreads[] = "threads";  // per thread dividing, the driver's first
inline constexpr char kThreadsDividing[] = "threads_dividing";
inline constexpr char kDivisions[] = "divisions";
inline constexpr char kCheckSeconds[] = "check_seconds";
inline constexpr char kChannelWaitSeconds[] = "channel_wait_seconds";
inline constexpr char kInterrupted[] = "interrupted";
inline constexpr char kVerdict[] = "verdict";  // "passed" or "failed"

inline constexpr char kSweep[] = "sweep";

}  // namespace primesearch::measure::report_keys
