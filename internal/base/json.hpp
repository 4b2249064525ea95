// JSON helpers over nlohmann-json: dumping that never throws, parsing to a
// Result, and decoding an object over a record's defaults.
//
//   Settings s = Defaults();
//   json::ObjectDecoder d(doc, /*refuse_unknown=*/true);
//   d.Field("retention_days", s.retention_days).Field("schedule", s.schedule);
//   if (auto st = d.Finish(); !st) return st;
//
// Decoding rules: an absent key keeps the field's value; null keeps it too
// (std::optional fields become nullopt); a value of the wrong type is an error
// naming the key; integer fields refuse fractions and out-of-range numbers,
// also as the items of a list.
#pragma once

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"

namespace orvane::json {

// Compact unless `indent` >= 0; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string Dump(const Json& j, int indent = -1);
std::string Dump(const OrderedJson& j, int indent = -1);
// Exactly one value; only white space may follow it.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// Writers for answers built as text rather than as a tree (hot lists such
// as the live status): the value exactly as Dump writes it.
void AppendString(std::string& out, std::string_view s);
void AppendNumber(std::string& out, double v);

// The JSON type name of a value as error texts give it ("string", "number"...).
std::string TypeName(const Json& j);

class ObjectDecoder {
  template <class T>
  struct IsVector : std::false_type {};
  template <class T, class A>
  struct IsVector<std::vector<T, A>> : std::true_type {};

 public:
  // `j` must outlive the decoder. A non-object gives an error at Finish.
  explicit ObjectDecoder(const Json& j, bool refuse_unknown = false);

  template <class T>
  ObjectDecoder& Field(std::string_view key, T& out) {
    const Json* v = Take(key);
    if (v == nullptr || v->is_null() || err_) return *this;
    Read(key, *v, out);
    return *this;
  }
  template <class T>
  ObjectDecoder& Field(std::string_view key, std::optional<T>& out) {
    const Json* v = Take(key);
    if (v == nullptr || err_) return *this;
    if (v->is_null()) {
      out.reset();
      return *this;
    }
    T value{};
    if (Read(key, *v, value)) out = std::move(value);
    return *this;
  }
  // Ok, or the first wrong type, or (when refused) the first unknown key.
  Status Finish() const;

 private:
  const Json* Take(std::string_view key);
  void SetError(std::string_view key, const Json& v, std::string_view want);

  template <class T>
  bool Read(std::string_view key, const Json& v, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return SetError(key, v, "bool"), false;
      out = v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (!v.is_number_integer()) return SetError(key, v, "integer"), false;
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return SetError(key, v, "integer"), false;
        out = static_cast<T>(u);
      } else {
        const auto s = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (s < 0) return SetError(key, v, "unsigned integer"), false;
        } else if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                   s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return SetError(key, v, "integer"), false;
        }
        out = static_cast<T>(s);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return SetError(key, v, "number"), false;
      out = v.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return SetError(key, v, "string"), false;
      out = v.get<std::string>();
    } else if constexpr (IsVector<T>::value) {
      // Each item by the rules above: nlohmann's own conversion would take
      // true as 1, 2.5 as 2 and 1e300 as whatever the cast gives.
      if (!v.is_array()) return SetError(key, v, "array"), false;
      T items;
      items.reserve(v.size());
      for (const Json& item : v) {
        typename T::value_type value{};
        if (!Read(key, item, value)) return false;
        items.push_back(std::move(value));
      }
      out = std::move(items);
    } else {
      try {
        out = v.get<T>();
      } catch (const std::exception& e) {
        SetError(key, v, e.what());
        return false;
      }
    }
    return true;
  }

  const Json& j_;
  bool refuse_unknown_;
  std::set<std::string, std::less<>> seen_;
  std::optional<Error> err_;
};

}  // namespace orvane::json
