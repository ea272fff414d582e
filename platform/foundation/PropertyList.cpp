#include "platform/foundation/PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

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

constexpr int maxDepth = 256;  // a deeper tree is refused rather than risking the stack

std::optional<Value> toValue(plist_t node, int depth) {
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
      return Value(std::string(s ? s.get() : ""));
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      Chars d(raw);
      Value::Data bytes;
      if (d) bytes.assign(reinterpret_cast<const std::uint8_t*>(d.get()),
                          reinterpret_cast<const std::uint8_t*>(d.get()) + length);
      return Value(std::move(bytes));
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(Date{sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
      Value::Array items;
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto item = toValue(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return Value(std::move(items));
    }
    case PLIST_DICT: {
      Value::Dictionary entries;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return Value(std::move(entries));
      std::unique_ptr<void, void (*)(void*)> iter(it, std::free);
      for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &rawKey, &item);
        Chars key(rawKey);
        if (!item) break;
        auto v = toValue(item, depth + 1);
        if (!v) return std::nullopt;
        entries.insert_or_assign(std::string(key ? key.get() : ""), std::move(*v));
      }
      return Value(std::move(entries));
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    default:
      return std::nullopt;
  }
}

Node fromValue(const Value& value, int depth) {
  if (depth > maxDepth) return nullptr;
  switch (value.kind()) {
    case Value::Kind::boolean:
      return Node(plist_new_bool(*value.asBoolean() ? 1 : 0));
    case Value::Kind::integer:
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

}  // namespace

std::optional<Value> parsePropertyList(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::uint32_t>(bytes.size()), &raw);
  Node root(raw);
  if (!root) return std::nullopt;
  return toValue(static_cast<plist_t>(root.get()), 0);
}

std::optional<Value> readPropertyList(const std::filesystem::path& path) {
  // Plain POSIX reads: no exceptions, and anything but a regular file is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  constexpr off_t maxBytes = 64 << 20;  // far beyond any configuration file
  if (st.st_size > maxBytes) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return parsePropertyList(bytes);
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
  if (!out) return std::nullopt;
  Value::Data bytes(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + length);
  if (format == PropertyListFormat::xml) {
    plist_to_xml_free(out);
  } else {
    plist_to_bin_free(out);
  }
  return bytes;
}

}  // namespace kestrel::foundation
