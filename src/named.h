// The names the command line and the PNG's text give the values of a choice,
// as tables of {name, value}.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stm2bmp {

template <typename E>
struct named {
  const char* name;
  E value;
};

template <typename E, std::size_t n>
std::optional<E> value_named(const named<E> (&table)[n], std::string_view name) {
  for (const auto& entry : table)
    if (name == entry.name) return entry.value;
  return std::nullopt;
}

template <typename E, std::size_t n>
std::string name_of(const named<E> (&table)[n], E value) {
  for (const auto& entry : table)
    if (entry.value == value) return entry.name;
  return {};
}

template <typename E, std::size_t n>
std::vector<std::string> names(const named<E> (&table)[n]) {
  std::vector<std::string> all;
  for (const auto& entry : table) all.emplace_back(entry.name);
  return all;
}

}  // namespace stm2bmp
