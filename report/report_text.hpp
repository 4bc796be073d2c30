#pragma once

// A report's text, whatever writes it to a stream, so that it can reach standard error by the
// rules of the search's own output (a full pipe waited out, a failure noted, never an exception).

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "machine/machine.hpp"

namespace primesearch::measure {

std::string textOf(const std::function<void(std::FILE*)>& write);

template <typename Report>
std::string textOf(void (*write)(std::FILE*, const Report&), const Report& report) {
  return textOf([&](std::FILE* to) { write(to, report); });
}

// A report's JSON as its file holds it: indented, and valid UTF-8 whatever text it quotes (a
// file's name, a processor's model name from the system), each invalid byte replaced by U+FFFD.
std::string jsonText(const nlohmann::json& document);

// The report's "Machine:" section: the processor, the processors the run had and why, the
// topology, instruction sets, kernel and load, then each warning.
void writeMachineSection(std::FILE* to, const MachineContext& context,
                         const std::vector<std::string>& warnings);

}  // namespace primesearch::measure
