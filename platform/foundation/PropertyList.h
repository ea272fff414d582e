// Property lists (XML or binary) to and from dynamic values, through libplist.
//
// Plain functions, safe from any thread. A property list holds booleans, integers, reals, text,
// data, dates, arrays and dictionaries; objects and null have no property-list form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/foundation/Value.h"

namespace kestrel::foundation {

enum class PropertyListFormat { xml, binary };

// Why a property list could not be read. libplist only answers "no tree", so the reason is what
// the reader can tell from the file and the bytes. A plain value.
struct PropertyListError {
  enum class Kind {
    missing,          // no file at the path
    unreadable,       // not a regular file, or it cannot be opened or read
    tooLarge,         // more bytes than any configuration file has
    notPropertyList,  // empty, or neither XML nor binary property-list bytes
    truncated,        // XML or binary that ends before its document does
    malformed,        // XML or binary that the parser refuses for another reason
    tooDeep,          // nested deeper than the reader follows
    notDictionary,    // read, but its top level is not the dictionary the caller needs
  };
  Kind kind = Kind::malformed;
  std::filesystem::path path;  // empty for bytes that came from no file
  // For people: "no such file", "truncated XML property list (it ends before </plist>)", ...
  std::string reason;

  // "PATH: REASON", or the reason alone when there is no path.
  std::string describe() const;
};

// Parses XML or binary property-list bytes (the format is recognised from the bytes); none when
// they are no property list, with `error` set (its path left empty). `error` means nothing when
// a value is answered.
std::optional<Value> parsePropertyList(std::span<const std::uint8_t> bytes,
                                       PropertyListError& error);
std::optional<Value> parsePropertyList(std::span<const std::uint8_t> bytes);
// Reads and parses a property-list file; none when it is missing, unreadable or malformed, with
// `error` set.
std::optional<Value> readPropertyList(const std::filesystem::path& path, PropertyListError& error);
std::optional<Value> readPropertyList(const std::filesystem::path& path);
// Serialises a value; none when it holds something without a property-list form (null, object).
std::optional<Value::Data> serializePropertyList(const Value& value, PropertyListFormat format);

}  // namespace kestrel::foundation
