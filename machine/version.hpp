#pragma once

#include <string>
#include <string_view>

namespace primesearch::measure {

// What git said of the checkout when the programs were built ("unknown" outside one).
std::string_view programVersion() noexcept;

// The full hash of the commit the programs were built from; empty outside a checkout.
std::string_view programCommit() noexcept;

// "<program> <version>", the line that --version prints.
std::string versionLine(std::string_view program);

}  // namespace primesearch::measure
