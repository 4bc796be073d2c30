// A report's JSON is written whatever text it quotes: bytes that are not UTF-8 (a file's name, a
// processor's model name) are replaced, never a reason to lose the report.

#include "report/report_text.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "processes.hpp"

namespace primesearch::measure {
namespace {

using testing::Finished;
using testing::run;

// Checks jsonText on a document built in memory, then a whole run of the bench whose --json and
// --checkpoint names hold a byte that is not UTF-8.
const std::string kBench = PRIMESEARCH_BENCH_EXE;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(ReportTextTest, BytesThatAreNotUtf8AreReplacedAndTheRestKept) {
  // The lone E9 opens a longer sequence that the dot breaks off, and FF and FE occur nowhere in
  // UTF-8, so each gives one replacement. C3 A9 is a valid pair and stays.
  const nlohmann::json document = {{"file", "caf\xE9.json"}, {"model", "\xFF\xFE x86 \xC3\xA9"}};
  EXPECT_EQ("{\n  \"file\": \"caf" + kReplacement + ".json\",\n  \"model\": \"" + kReplacement +
                kReplacement + " x86 \xC3\xA9\"\n}\n",
            jsonText(document));
}

TEST(ReportTextTest, ARunNamingFilesThatAreNotUtf8WritesItsReport) {
  char made[] = "/tmp/primesearch-report-text-XXXXXX";
  const std::string folder = std::string(mkdtemp(made)) + "/";
  const std::string json = folder + "caf\xE9.json";
  const std::string state = folder + "st\xE9";
  const Finished finished = run(
      kBench, {"--limit", "30000", "--quiet", "--json", json, "--checkpoint", state, "--fresh"});
  std::ifstream file(json);
  // With exceptions off, a missing or broken report gives a discarded value, so the clean-up below
  // still runs.
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  // Everything is removed before the first assertion, since a failed ASSERT returns at once and
  // would leave the folder behind.
  unlink(json.c_str());
  unlink(state.c_str());
  rmdir(folder.c_str());
  ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
  ASSERT_FALSE(report.is_discarded());
  const nlohmann::json& words = report["command_line"];
  EXPECT_NE(words.end(),
            std::find(words.begin(), words.end(), folder + "caf" + kReplacement + ".json"))
      << words;
  EXPECT_NE(words.end(), std::find(words.begin(), words.end(), folder + "st" + kReplacement))
      << words;
}

}  // namespace
}  // namespace primesearch::measure
