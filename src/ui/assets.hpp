#pragma once

// The browser page and its scripts, styles and icon, compiled into the executable.

#include <span>
#include <string_view>

namespace tarnwick::ui {

/// One file of the page as the agent serves it. Every view points into static storage that
/// lives as long as the process.
struct Asset {
  /// "/" for the page; "/ui/<stem>.<content hash>.<ext>" for the files it refers to.
  std::string_view Path;
  /// The Content-Type to answer with.
  std::string_view ContentType;
  /// The bytes as written.
  std::string_view Body;
  /// The same bytes compressed with gzip when the executable was built.
  std::string_view Gzip;
  /// True for files named by their content, which never change under their name.
  bool Immutable = false;
};

/// Every file of the page: the page itself first, then the files it refers to. Never
/// throws; any thread.
std::span<const Asset> Assets();

/// The page served at "/".
const Asset& Page();

/// The file served at `path` (the page at "/"), or nullptr when there is none.
const Asset* Find(std::string_view path);

}  // namespace tarnwick::ui
