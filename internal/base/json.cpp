#include "internal/base/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/base/text.hpp"

namespace orvane::json {
namespace {

template <class J>
Result<J> ParseImpl(std::string_view text) {
  try {
    // Parse rejects anything after the value but white space.
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse error" on
    if (auto at = what.find("parse error"); at != std::string::npos) what = what.substr(at);
    return Fail(what);
  } catch (const nlohmann::json::exception& e) {
    // A number too large for a double ("1e400") is out_of_range, not a parse error;
    // it must not escape as an exception from input anyone can send.
    std::string what = e.what();
    if (auto at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
    return Fail(what);
  }
}

}  // namespace

std::string Dump(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Json> Parse(std::string_view text) { return ParseImpl<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseImpl<OrderedJson>(text); }

void AppendString(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += Dump(Json(std::string(s)));  // escapes and invalid UTF-8 exactly as the tree does
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void AppendNumber(std::string& out, double v) {
  // What Dump writes for a number, without a tree and a string per value:
  // the status answer has one per stream (bench/api_status.sh).
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf;  // the serializer's own buffer size
  const char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

std::string TypeName(const Json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

ObjectDecoder::ObjectDecoder(const Json& j, bool refuse_unknown) : j_(j), refuse_unknown_(refuse_unknown) {
  if (!j_.is_object() && !j_.is_null()) err_ = NewError("json: cannot unmarshal " + TypeName(j_) + " into an object");
}

const Json* ObjectDecoder::Take(std::string_view key) {
  if (!j_.is_object()) return nullptr;
  seen_.emplace(key);
  auto it = j_.find(key);
  return it == j_.end() ? nullptr : &*it;
}

void ObjectDecoder::SetError(std::string_view key, const Json& v, std::string_view want) {
  if (err_) return;
  err_ = NewError("json: cannot unmarshal " + TypeName(v) + " into field " + Quote(key) + " of type " +
                  std::string(want));
}

Status ObjectDecoder::Finish() const {
  if (err_) return std::unexpected(*err_);
  if (refuse_unknown_ && j_.is_object()) {
    for (const auto& [key, value] : j_.items()) {
      if (!seen_.contains(key)) return Fail("json: unknown field " + Quote(key));
    }
  }
  return {};
}

}  // namespace orvane::json
