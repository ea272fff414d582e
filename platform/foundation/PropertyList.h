// Property lists (XML or binary) to and from dynamic values, through libplist.
//
// Plain functions, safe from any thread. A property list holds booleans, integers, reals, text,
// data, dates, arrays and dictionaries; objects and null have no property-list form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/foundation/Value.h"

namespace kestrel::foundation {

enum class PropertyListFormat { xml, binary };

// Parses XML or binary property-list bytes (the format is recognised from the bytes); none when
// they are no property list.
std::optional<Value> parsePropertyList(std::span<const std::uint8_t> bytes);
// Reads and parses a property-list file; none when it is missing, unreadable or malformed.
std::optional<Value> readPropertyList(const std::filesystem::path& path);
// Serialises a value; none when it holds something without a property-list form (null, object).
std::optional<Value::Data> serializePropertyList(const Value& value, PropertyListFormat format);

}  // namespace kestrel::foundation
