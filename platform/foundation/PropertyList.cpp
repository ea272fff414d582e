/*
 * Converts between libplist node trees and Value in both directions. parsePropertyList hands the
 * bytes to plist_from_memory and then walks the resulting tree with toValue. readPropertyList
 * reads a regular file with plain POSIX calls and passes the bytes to parsePropertyList.
 * serializePropertyList builds a tree with fromValue and writes it with plist_to_xml or
 * plist_to_bin. Nodes and malloc'd strings are held by unique_ptr deleters, so each early return
 * frees them; depth is capped at maxDepth both ways, and explainRefusal infers a kind from the
 * bytes because libplist gives none.
 */
#include "platform/foundation/PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace kestrel::foundation {
namespace {

// Owns one libplist node tree.
struct NodeDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Strings that libplist hands out with malloc.
struct CharsDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Chars = std::unique_ptr<char, CharsDeleter>;

// A deeper tree is refused rather than risking the stack.
constexpr int maxDepth = 256;
// Far beyond any configuration file.
constexpr off_t maxFileBytes = 64 << 20;

// Sets `tooDeep` when it gives up because of the depth.
std::optional<Value> toValue(plist_t node, int depth, bool& tooDeep) {
  // The root is depth 0, so levels 0 through 256 are accepted. The first node at depth 257 sets
  // the flag, and every caller up the recursion then returns none, so a set flag means the depth
  // caused the failure.
  if (depth > maxDepth) tooDeep = true;
  if (!node || depth > maxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      // libplist keeps every integer as 64 bits; negative ones come back in two's complement.
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // Bits are kept as they are: a stored 0xFFFFFFFFFFFFFFFF comes back as -1, and any unsigned
      // value above INT64_MAX comes back negative.
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      Chars s(raw);
      // A null string from libplist becomes empty text.
      return Value(std::string(s ? s.get() : ""));
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      Chars d(raw);
      Value::Data bytes;
      // A null buffer gives empty data whatever the length says.
      if (d) bytes.assign(reinterpret_cast<const std::uint8_t*>(d.get()),
                          reinterpret_cast<const std::uint8_t*>(d.get()) + length);
      return Value(std::move(bytes));
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Fractional seconds are rebuilt as a double: sec 10 and usec 500000 give 10.5.
      return Value(Date{sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
      Value::Array items;
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        // One failed item fails the whole array; no partial value is returned.
        auto item = toValue(plist_array_get_item(node, i), depth + 1, tooDeep);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return Value(std::move(items));
    }
    case PLIST_DICT: {
      Value::Dictionary entries;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // No iterator is treated as an empty dictionary.
      if (!it) return Value(std::move(entries));
      // The iterator is freed on every exit, including the return on a failed item.
      std::unique_ptr<void, void (*)(void*)> iter(it, std::free);
      for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &rawKey, &item);
        Chars key(rawKey);
        // A null item marks the end; the key, if any, is still freed by Chars.
        if (!item) break;
        auto v = toValue(item, depth + 1, tooDeep);
        if (!v) return std::nullopt;
        // A repeated key keeps the later value, and a null key is stored as empty text.
        entries.insert_or_assign(std::string(key ? key.get() : ""), std::move(*v));
      }
      return Value(std::move(entries));
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      // A UID comes back as a plain integer, so fromValue writes it back as PLIST_UINT, not as a
      // UID.
      return Value(static_cast<std::int64_t>(u));
    }
    default:
      return std::nullopt;
  }
}

Node fromValue(const Value& value, int depth) {
  // A tree too deep, or a value of another kind, yields null, which serializePropertyList answers
  // as none.
  if (depth > maxDepth) return nullptr;
  switch (value.kind()) {
    case Value::Kind::boolean:
      return Node(plist_new_bool(*value.asBoolean() ? 1 : 0));
    case Value::Kind::integer:
      // A negative integer keeps its two's-complement bits, and toValue casts them back, so -1
      // survives a round trip.
      return Node(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
    case Value::Kind::real:
      return Node(plist_new_real(*value.asReal()));
    case Value::Kind::text:
      return Node(plist_new_string(value.asText()->c_str()));
    case Value::Kind::data: {
      const auto& d = *value.asData();
      return Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
    }
    case Value::Kind::date: {
      const double s = value.asDate()->secondsSinceReferenceDate;
      // The value is split into whole seconds and microseconds: -1.25 gives whole -2 and usec
      // 750000. NaN and out-of-range values fail the negated comparison and yield null.
      const double whole = std::floor(s);
      if (!(whole >= std::numeric_limits<std::int32_t>::min() &&
            whole <= std::numeric_limits<std::int32_t>::max()))
        return nullptr;
      return Node(plist_new_date(static_cast<std::int32_t>(whole),
                                 static_cast<std::int32_t>((s - whole) * 1e6)));
    }
    case Value::Kind::array: {
      Node array(plist_new_array());
      for (const Value& item : *value.asArray()) {
        Node n = fromValue(item, depth + 1);
        if (!n) return nullptr;
        // The array takes the released child. If a later item fails, the array and the children
        // already appended are freed together.
        plist_array_append_item(static_cast<plist_t>(array.get()), n.release());
      }
      return array;
    }
    case Value::Kind::dictionary: {
      Node dict(plist_new_dict());
      for (const auto& [key, item] : *value.asDictionary()) {
        Node n = fromValue(item, depth + 1);
        if (!n) return nullptr;
        plist_dict_set_item(static_cast<plist_t>(dict.get()), key.c_str(), n.release());
      }
      return dict;
    }
    default:
      return nullptr;
  }
}

// What can be told about bytes that libplist refused: it reports no reason of its own.
void explainRefusal(std::span<const std::uint8_t> bytes, PropertyListError& error) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("bplist00")) {
    // A binary list ends in a 32-byte trailer that places its offset table; a cut file ends in
    // whatever bytes came before the cut, which seldom describe the file.
    constexpr std::size_t header = 8, trailer = 32;
    bool fits = false;
    if (bytes.size() >= header + trailer) {
      const auto* t = bytes.data() + bytes.size() - trailer;
      auto bigEndian = [](const std::uint8_t* p) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
        return v;
      };
      // Trailer layout in the binary format: byte 6 is the offset-entry size, byte 7 the
      // object-reference size, bytes 8–15 the object count and bytes 24–31 the offset-table
      // position, all big-endian.
      const unsigned offsetSize = t[6];
      const std::uint64_t objects = bigEndian(t + 8);
      const std::uint64_t tableOffset = bigEndian(t + 24);
      const std::uint64_t end = bytes.size() - trailer;
      // The offset table must lie between header and trailer and hold every object's entry. For
      // end 68, tableOffset 60 and offsetSize 2, at most 4 objects fit; dividing avoids
      // overflowing objects × offsetSize.
      fits = offsetSize >= 1 && offsetSize <= 8 && t[7] >= 1 && t[7] <= 8 &&
             tableOffset >= header && tableOffset <= end &&
             objects <= (end - tableOffset) / offsetSize;
    }
    // Files shorter than 40 bytes cannot hold a trailer and count as truncated.
    error.kind = fits ? PropertyListError::Kind::malformed : PropertyListError::Kind::truncated;
    error.reason = fits ? "malformed binary property list"
                        : "truncated binary property list (its trailer does not fit the file)";
    return;
  }
  std::string_view body = text;
  // A UTF-8 byte-order mark is skipped before looking for the first tag.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const auto start = body.find_first_not_of(" \t\r\n");
  // Whitespace alone, or a first visible character other than '<', means the bytes are not XML at
  // all.
  if (start == std::string_view::npos || body[start] != '<') {
    error.kind = PropertyListError::Kind::notPropertyList;
    error.reason = "not a property list (neither XML nor binary)";
    return;
  }
  // Truncation is claimed only when an opening <plist is present without its close; other refused
  // XML counts as malformed.
  if (body.find("<plist") != std::string_view::npos &&
      body.find("</plist>") == std::string_view::npos) {
    error.kind = PropertyListError::Kind::truncated;
    error.reason = "truncated XML property list (it ends before </plist>)";
    return;
  }
  error.kind = PropertyListError::Kind::malformed;
  error.reason = "malformed XML property list";
}

}  // namespace

std::string PropertyListError::describe() const {
  if (path.empty()) return reason;
  return path.string() + ": " + reason;
}

std::optional<Value> parsePropertyList(std::span<const std::uint8_t> bytes,
                                       PropertyListError& error) {
  // Resetting also clears path, so bytes that come from no file report none.
  error = {};
  if (bytes.empty()) {
    error.kind = PropertyListError::Kind::notPropertyList;
    error.reason = "empty file";
    return std::nullopt;
  }
  // plist_from_memory takes a 32-bit length, so longer input is refused before the cast could wrap
  // it.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    error.kind = PropertyListError::Kind::tooLarge;
    error.reason = "too large (" + std::to_string(bytes.size()) + " bytes)";
    return std::nullopt;
  }
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::uint32_t>(bytes.size()), &raw);
  Node root(raw);
  if (!root) {
    explainRefusal(bytes, error);
    return std::nullopt;
  }
  bool tooDeep = false;
  auto value = toValue(static_cast<plist_t>(root.get()), 0, tooDeep);
  if (!value) {
    // The flag tells depth apart from a node type that toValue does not map.
    error.kind = tooDeep ? PropertyListError::Kind::tooDeep : PropertyListError::Kind::malformed;
    error.reason = tooDeep ? "nested deeper than " + std::to_string(maxDepth) + " levels"
                           : "holds a value of no known property-list type";
  }
  return value;
}

std::optional<Value> parsePropertyList(std::span<const std::uint8_t> bytes) {
  PropertyListError ignored;
  return parsePropertyList(bytes, ignored);
}

std::optional<Value> readPropertyList(const std::filesystem::path& path, PropertyListError& error) {
  error = {};
  error.path = path;
  // Returning nullopt lets each call site return fileError(...) directly as an empty
  // optional<Value>.
  auto fileError = [&error](PropertyListError::Kind kind, std::string reason) {
    error.kind = kind;
    error.reason = std::move(reason);
    return std::nullopt;
  };
  // Plain POSIX reads: no exceptions, and anything but a regular file is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or a non-folder in the path counts as missing; every other open failure
    // counts as unreadable with the system's message.
    if (errno == ENOENT || errno == ENOTDIR)
      return fileError(PropertyListError::Kind::missing, "no such file");
    return fileError(PropertyListError::Kind::unreadable, std::strerror(errno));
  }
  // The descriptor is closed on every return below.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fileError(PropertyListError::Kind::unreadable, std::strerror(errno));
  // Folders, devices and pipes are refused before any read.
  if (!S_ISREG(st.st_mode))
    return fileError(PropertyListError::Kind::unreadable, "not a regular file");
  // maxFileBytes >> 20 prints 64 for the MiB limit.
  if (st.st_size > maxFileBytes)
    return fileError(PropertyListError::Kind::tooLarge,
                     "too large (" + std::to_string(st.st_size) + " bytes; at most " +
                         std::to_string(maxFileBytes >> 20) + " MiB)");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Reads until the stat size is filled or end of file, retrying EINTR. A file that shrank
  // meanwhile is cut to what was read, and an empty file reaches parsePropertyList, which reports
  // "empty file".
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError(PropertyListError::Kind::unreadable, std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  auto value = parsePropertyList(bytes, error);
  // parsePropertyList reset error, so the path is put back.
  error.path = path;
  return value;
}

std::optional<Value> readPropertyList(const std::filesystem::path& path) {
  PropertyListError ignored;
  return readPropertyList(path, ignored);
}

std::optional<Value::Data> serializePropertyList(const Value& value, PropertyListFormat format) {
  Node root = fromValue(value, 0);
  if (!root) return std::nullopt;
  char* out = nullptr;
  std::uint32_t length = 0;
  if (format == PropertyListFormat::xml) {
    plist_to_xml(static_cast<plist_t>(root.get()), &out, &length);
  } else {
    plist_to_bin(static_cast<plist_t>(root.get()), &out, &length);
  }
  // No output buffer from libplist is answered as none.
  if (!out) return std::nullopt;
  Value::Data bytes(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + length);
  if (format == PropertyListFormat::xml) {
    // Each buffer is freed with the libplist function that matches the writer that made it.
    plist_to_xml_free(out);
  } else {
    plist_to_bin_free(out);
  }
  return bytes;
}

}  // namespace kestrel::foundation
