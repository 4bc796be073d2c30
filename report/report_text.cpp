#include "report/report_text.hpp"

#include <cstdlib>
#include <memory>
#include <new>

namespace primesearch::measure {

std::string textOf(const std::function<void(std::FILE*)>& write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  write(memory);
  std::fclose(memory);
  const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
  return {buffer, size};
}

std::string jsonText(const nlohmann::json& document) {
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace primesearch::measure
