// Reads JSON text into a JSONValue tree. nlohmann's parser does the lexing
// (and the UTF-8 check); this builder decides each number's kind itself so
// that nothing is silently narrowed or wrapped.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "FenwardenCore/JSONText.hpp"

namespace kavri::JSONText {
namespace {

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(JSONValue::null()); }
  bool boolean(bool v) { return put(JSONValue::boolean(v)); }
  bool number_integer(json::number_integer_t v) { return put(JSONValue::integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The parser hands every non-negative whole numeral over as unsigned;
    // what does not fit 64 signed bits is a floating-point number.
    if (v <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return put(JSONValue::integer(static_cast<std::int64_t>(v)));
    return put(JSONValue::number(static_cast<double>(v)));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    if (!std::isfinite(v)) return fail("Number out of range");
    return put(JSONValue::number(v));
  }
  bool string(json::string_t& v) { return put(JSONValue::string(std::move(v))); }
  bool binary(json::binary_t&) { return fail("Unrecognized JSON value"); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(JSONValue::object({})); }
  bool start_array(std::size_t) { return open(JSONValue::array({})); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  JSONValue take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  JSONValue* place(JSONValue&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JSONValue* parent = open_.back();
    if (auto* members = parent->asObject()) {
      // A repeated key keeps its last value.
      JSONValue& slot = (*members)[key_];
      slot = std::move(v);
      return &slot;
    }
    auto* elements = parent->asArray();
    elements->push_back(std::move(v));
    return &elements->back();
  }

  bool put(JSONValue&& v) {
    place(std::move(v));
    return true;
  }

  bool open(JSONValue&& container) {
    if (open_.size() >= maxDepth) return fail("Document nested too deeply");
    // Only the innermost open container ever grows, so this pointer stays
    // valid until the container is closed.
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  JSONValue root_;
  std::vector<JSONValue*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

JSONValue read(std::string_view text) {
  TreeBuilder builder;
  const char* begin = text.data();
  if (!nlohmann::json::sax_parse(begin, begin + text.size(), &builder)) {
    throw JSONError(builder.error().empty() ? std::string("The data is not valid JSON") : builder.error());
  }
  return builder.take();
}

}  // namespace kavri::JSONText
