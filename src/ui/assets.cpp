// Looking up the page's files by the path they are served at.
#include "ui/assets.hpp"

namespace tarnwick::ui {

const Asset& Page() { return Assets().front(); }

const Asset* Find(std::string_view path) {
  for (const Asset& a : Assets()) {
    if (a.Path == path) return &a;
  }
  return nullptr;
}

}  // namespace tarnwick::ui
