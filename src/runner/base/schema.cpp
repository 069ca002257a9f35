#include "runner/base/schema.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/text/jstext.h"
#include "common/text/url.h"
#include "runner/base/jsregex.h"

namespace vm::schema {

enum class Kind {
  String,
  Number,
  Integer,
  Boolean,
  Any,
  Null,
  Literal,
  Enum,
  Array,
  Record,
  Object,
  Union,
  Discriminated
};

// One modifier step, run in the order the modifiers were added: a check names a problem
// (nullopt when fine); a transform replaces the value for the steps after it.
struct Step {
  std::function<std::optional<std::string>(const Json&)> check;
  std::function<Json(const Json&)> transform;
};

enum class Unknown { Strip, Passthrough, Strict };

class Node {
 public:
  Kind kind = Kind::Any;
  std::vector<Step> steps;
  bool optional = false;
  bool nullable = false;
  std::optional<Json> defaultValue;
  Unknown unknown = Unknown::Strip;
  Json literal;
  std::vector<std::string> enumValues;
  Schema item;                                         // Array, Record
  std::vector<std::pair<std::string, Schema>> fields;  // Object; Discriminated options by tag
  std::vector<Schema> options;                         // Union
  std::string tagKey;                                  // Discriminated
};

namespace {

// The texts of the parse running on this thread; checks run synchronously inside it.
thread_local Texts gTexts = Texts::Own;

bool standard() { return gTexts == Texts::Standard; }

class TextsScope {
 public:
  explicit TextsScope(Texts texts) : saved_(gTexts) { gTexts = texts; }
  ~TextsScope() { gTexts = saved_; }
  TextsScope(const TextsScope&) = delete;
  TextsScope& operator=(const TextsScope&) = delete;

 private:
  Texts saved_;
};

const char* receivedName(const Json* v) {
  if (v == nullptr) return "undefined";
  switch (v->type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::discarded:
      return "undefined";
    default:
      return "number";
  }
}

std::string invalidInput(const char* expected, const Json* v) {
  return std::string("Invalid input: expected ") + expected + ", received " + receivedName(v);
}

std::shared_ptr<Node> make(Kind kind) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  return n;
}

Schema wrap(std::shared_ptr<Node> n) { return Schema(std::move(n)); }

std::string joinKey(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

std::string joinIndex(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

Result fail(const std::string& path, const std::string& problem) {
  Result r;
  r.problem = path.empty() || standard() ? problem : path + ": " + problem;
  return r;
}

Result pass(Json value) {
  Result r;
  r.ok = true;
  r.value = std::move(value);
  return r;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string num(double n) { return js::numberToString(n); }

bool isFiniteNumber(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Where the schema's kind decides what a bound means.
enum class Measure { Length, Items, Value };

Measure measureOf(Kind kind, const char* modifier) {
  switch (kind) {
    case Kind::String:
      return Measure::Length;
    case Kind::Array:
      return Measure::Items;
    case Kind::Number:
    case Kind::Integer:
      return Measure::Value;
    default:
      throw std::logic_error(std::string(modifier) + "() does not apply to this schema");
  }
}

void requireKind(const Node& n, std::initializer_list<Kind> kinds, const char* modifier) {
  for (Kind k : kinds) {
    if (n.kind == k) return;
  }
  throw std::logic_error(std::string(modifier) + "() does not apply to this schema");
}

Result parseNode(const Node& n, const Json* input, const std::string& path);

// For keys known to be new (they come from one source object): ordered_json's own insertion
// looks the key up linearly, which is quadratic over a large record.
void appendMember(Json& object, const std::string& key, Json value) {
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.emplace_back(key, std::move(value));
}

Result parseType(const Node& n, const Json& v, const std::string& path);

Result parseObject(const Node& n, const Json& v, const std::string& path) {
  if (!v.is_object()) {
    return fail(path, standard() ? invalidInput("object", &v) : "nesne bekleniyordu");
  }
  Json out = Json::object();
  for (const auto& [key, field] : n.fields) {
    auto it = v.find(key);
    Result r = parseNode(*field.node(), it == v.end() ? nullptr : &*it, joinKey(path, key));
    if (!r.ok) return r;
    if (!r.value.is_discarded()) out[key] = std::move(r.value);
  }
  if (n.unknown == Unknown::Strip) return pass(std::move(out));
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    for (const auto& field : n.fields) known = known || field.first == it.key();
    if (known) continue;
    if (n.unknown == Unknown::Strict) return fail(joinKey(path, it.key()), "bilinmeyen alan");
    appendMember(out, it.key(), it.value());
  }
  return pass(std::move(out));
}

Result parseArray(const Node& n, const Json& v, const std::string& path) {
  if (!v.is_array())
    return fail(path, standard() ? invalidInput("array", &v) : "dizi bekleniyordu");
  Json out = Json::array();
  for (std::size_t i = 0; i < v.size(); ++i) {
    Result r = parseNode(*n.item.node(), &v[i], joinIndex(path, i));
    if (!r.ok) return r;
    out.push_back(r.value.is_discarded() ? Json() : std::move(r.value));
  }
  return pass(std::move(out));
}

Result parseRecord(const Node& n, const Json& v, const std::string& path) {
  if (!v.is_object()) {
    return fail(path, standard() ? invalidInput("record", &v) : "nesne bekleniyordu");
  }
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    Result r = parseNode(*n.item.node(), &it.value(), joinKey(path, it.key()));
    if (!r.ok) return r;
    appendMember(out, it.key(), std::move(r.value));
  }
  return pass(std::move(out));
}

std::string discriminatorProblem(const std::vector<std::pair<std::string, Schema>>& options) {
  std::string out = "Invalid discriminator value. Expected ";
  for (std::size_t i = 0; i < options.size(); ++i) {
    out += (i ? " | '" : "'") + options[i].first + "'";
  }
  return out;
}

Result parseDiscriminated(const Node& n, const Json& v, const std::string& path) {
  if (!v.is_object()) {
    return fail(path, standard() ? invalidInput("object", &v) : "nesne bekleniyordu");
  }
  const std::string tagPath = joinKey(path, n.tagKey);
  auto it = v.find(n.tagKey);
  if (it == v.end()) {
    return fail(tagPath, standard() ? discriminatorProblem(n.fields) : "gerekli alan eksik");
  }
  std::vector<std::string> tags;
  for (const auto& [tag, option] : n.fields) {
    if (it->is_string() && it->get_ref<const std::string&>() == tag) {
      return parseNode(*option.node(), &v, path);
    }
    tags.push_back(tag);
  }
  if (standard()) return fail(tagPath, discriminatorProblem(n.fields));
  return fail(tagPath, "şunlardan biri olmalı: " + joinList(tags));
}

Result parseUnion(const Node& n, const Json& v, const std::string& path) {
  for (const auto& option : n.options) {
    Result r = parseNode(*option.node(), &v, path);
    if (r.ok) return r;
  }
  return fail(path, standard() ? "Invalid input" : "seçeneklerin hiçbirine uymuyor");
}

std::string enumProblem(const std::vector<std::string>& values) {
  std::string out = "Invalid option: expected one of ";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += (i ? "|" : "") + json::dump(Json(values[i]));
  return out;
}

// The standard text for a value of the wrong kind; a number that is no integer is "int".
std::string standardKindProblem(const Node& n, const Json* v) {
  switch (n.kind) {
    case Kind::String:
      return invalidInput("string", v);
    case Kind::Number:
      return invalidInput("number", v);
    case Kind::Integer:
      return invalidInput(v != nullptr && v->is_number() ? "int" : "number", v);
    case Kind::Boolean:
      return invalidInput("boolean", v);
    case Kind::Null:
      return invalidInput("null", v);
    case Kind::Array:
      return invalidInput("array", v);
    case Kind::Record:
      return invalidInput("record", v);
    case Kind::Object:
    case Kind::Discriminated:
      return invalidInput("object", v);
    case Kind::Literal:
      return "Invalid input: expected " + json::dump(n.literal);
    case Kind::Enum:
      return enumProblem(n.enumValues);
    default:
      return "Invalid input";
  }
}

Result parseScalar(const Node& n, const Json& v, const std::string& path) {
  if (standard()) {
    bool fits = true;
    switch (n.kind) {
      case Kind::String:
        fits = v.is_string();
        break;
      case Kind::Number:
        fits = isFiniteNumber(v);
        break;
      case Kind::Integer:
        fits = json::asSafeInteger(v).has_value();
        break;
      case Kind::Boolean:
        fits = v.is_boolean();
        break;
      case Kind::Null:
        fits = v.is_null();
        break;
      case Kind::Literal:
        fits = v == n.literal;
        break;
      case Kind::Enum:
        fits = v.is_string() && std::find(n.enumValues.begin(), n.enumValues.end(),
                                          v.get_ref<const std::string&>()) != n.enumValues.end();
        break;
      default:
        break;
    }
    if (!fits) return fail(path, standardKindProblem(n, &v));
    if (n.kind == Kind::Integer) return pass(Json(*json::asSafeInteger(v)));
    return pass(v);
  }
  switch (n.kind) {
    case Kind::String:
      return v.is_string() ? pass(v) : fail(path, "metin bekleniyordu");
    case Kind::Number:
      return isFiniteNumber(v) ? pass(v) : fail(path, "sayı bekleniyordu");
    case Kind::Integer: {
      const auto i = json::asSafeInteger(v);
      return i ? pass(Json(*i)) : fail(path, "tam sayı bekleniyordu");
    }
    case Kind::Boolean:
      return v.is_boolean() ? pass(v) : fail(path, "doğru/yanlış değeri bekleniyordu");
    case Kind::Null:
      return v.is_null() ? pass(v) : fail(path, "null bekleniyordu");
    case Kind::Literal:
      return v == n.literal ? pass(v) : fail(path, json::dump(n.literal) + " bekleniyordu");
    case Kind::Enum:
      for (const auto& e : n.enumValues) {
        if (v.is_string() && v.get_ref<const std::string&>() == e) return pass(v);
      }
      return fail(path, "şunlardan biri olmalı: " + joinList(n.enumValues));
    default:
      return pass(v);  // Any
  }
}

Result parseType(const Node& n, const Json& v, const std::string& path) {
  switch (n.kind) {
    case Kind::Object:
      return parseObject(n, v, path);
    case Kind::Array:
      return parseArray(n, v, path);
    case Kind::Record:
      return parseRecord(n, v, path);
    case Kind::Union:
      return parseUnion(n, v, path);
    case Kind::Discriminated:
      return parseDiscriminated(n, v, path);
    default:
      return parseScalar(n, v, path);
  }
}

// Absent input: a default fills in, an optional field stays absent (signalled to the parent as
// a discarded value), anything else is missing.
Result parseNode(const Node& n, const Json* input, const std::string& path) {
  if (input == nullptr) {
    if (n.defaultValue) return pass(*n.defaultValue);
    if (n.optional) return pass(Json(Json::value_t::discarded));
    if (standard()) {
      // A missing integer is reported as a missing number.
      if (n.kind == Kind::Integer) return fail(path, invalidInput("number", nullptr));
      return fail(path, standardKindProblem(n, nullptr));
    }
    return fail(path, "gerekli alan eksik");
  }
  if (input->is_null() && n.nullable) return pass(nullptr);
  Result r = parseType(n, *input, path);
  if (!r.ok) return r;
  for (const Step& step : n.steps) {
    if (step.transform) {
      r.value = step.transform(r.value);
      continue;
    }
    if (auto problem = step.check(r.value)) return fail(path, *problem);
  }
  return r;
}

Schema withStep(const Schema& s, Step step) {
  auto n = std::make_shared<Node>(*s.node());
  n->steps.push_back(std::move(step));
  return wrap(std::move(n));
}

Schema withCheck(const Schema& s, std::function<std::optional<std::string>(const Json&)> check) {
  return withStep(s, Step{std::move(check), {}});
}

Schema bound(const Schema& s, double limit, bool lower, const char* name) {
  const Measure m = measureOf(s.node()->kind, name);
  return withCheck(s, [m, limit, lower](const Json& v) -> std::optional<std::string> {
    // A transform placed before this check may have changed the kind; nothing to measure then.
    const bool fits = m == Measure::Length  ? v.is_string()
                      : m == Measure::Items ? v.is_array()
                                            : v.is_number();
    if (!fits) return std::nullopt;
    double size = 0;
    if (m == Measure::Length)
      size = static_cast<double>(js::utf16Length(v.get_ref<const std::string&>()));
    if (m == Measure::Items) size = static_cast<double>(v.size());
    if (m == Measure::Value) size = v.get<double>();
    if (lower ? size >= limit : size <= limit) return std::nullopt;
    if (standard()) {
      const std::string head = lower ? "Too small: expected " : "Too big: expected ";
      const std::string rel = (lower ? ">=" : "<=") + num(limit);
      if (m == Measure::Length) return head + "string to have " + rel + " characters";
      if (m == Measure::Items) return head + "array to have " + rel + " items";
      return head + "number to be " + rel;
    }
    const std::string edge = lower ? "en az " : "en çok ";
    if (m == Measure::Length) return edge + num(limit) + " karakter olmalı";
    if (m == Measure::Items) return edge + num(limit) + " öğe olmalı";
    return edge + num(limit) + " olmalı";
  });
}

// What `new URL(text)` accepts.
bool isUrl(const std::string& text) { return url::Url::parse(text).has_value(); }

}  // namespace

Result Schema::parse(const Json& input) const { return parse(input, Texts::Own); }

Result Schema::parse(const Json& input, Texts texts) const {
  TextsScope scope(texts);
  Result r = parseNode(*node_, &input, "");
  if (r.ok && r.value.is_discarded()) r.value = Json();
  return r;
}

Schema Schema::min(double n) const { return bound(*this, n, true, "min"); }
Schema Schema::max(double n) const { return bound(*this, n, false, "max"); }

Schema Schema::gt(double limit) const {
  requireKind(*node_, {Kind::Number, Kind::Integer}, "gt");
  return withCheck(*this, [limit](const Json& v) -> std::optional<std::string> {
    if (!v.is_number() || v.get<double>() > limit) return std::nullopt;
    if (standard()) return "Too small: expected number to be >" + num(limit);
    return num(limit) + " değerinden büyük olmalı";
  });
}

Schema Schema::lt(double limit) const {
  requireKind(*node_, {Kind::Number, Kind::Integer}, "lt");
  return withCheck(*this, [limit](const Json& v) -> std::optional<std::string> {
    if (!v.is_number() || v.get<double>() < limit) return std::nullopt;
    if (standard()) return "Too big: expected number to be <" + num(limit);
    return num(limit) + " değerinden küçük olmalı";
  });
}

Schema Schema::minCodePoints(std::size_t n) const {
  requireKind(*node_, {Kind::String}, "minCodePoints");
  return withCheck(*this, [n](const Json& v) -> std::optional<std::string> {
    if (!v.is_string() || js::codePointLength(v.get_ref<const std::string&>()) >= n)
      return std::nullopt;
    if (standard())
      return "Too small: expected string to have >=" + std::to_string(n) + " characters";
    return "en az " + std::to_string(n) + " karakter olmalı";
  });
}

Schema Schema::maxCodePoints(std::size_t n) const {
  requireKind(*node_, {Kind::String}, "maxCodePoints");
  return withCheck(*this, [n](const Json& v) -> std::optional<std::string> {
    if (!v.is_string() || js::codePointLength(v.get_ref<const std::string&>()) <= n)
      return std::nullopt;
    if (standard())
      return "Too big: expected string to have <=" + std::to_string(n) + " characters";
    return "en çok " + std::to_string(n) + " karakter olmalı";
  });
}

Schema Schema::regex(std::string pattern, std::string flags) const {
  requireKind(*node_, {Kind::String}, "regex");
  JsRegex re(pattern, flags);
  return withCheck(*this, [re](const Json& v) -> std::optional<std::string> {
    try {
      if (!v.is_string() || re.test(v.get_ref<const std::string&>())) return std::nullopt;
      if (standard())
        return "Invalid string: must match pattern /" + re.source() + "/" + re.flags();
      return "desene uymuyor";
    } catch (const JsRegexError& e) {
      return std::string(e.what());
    }
  });
}

Schema Schema::url() const {
  requireKind(*node_, {Kind::String}, "url");
  return withCheck(*this, [](const Json& v) -> std::optional<std::string> {
    if (!v.is_string() || isUrl(v.get_ref<const std::string&>())) return std::nullopt;
    if (standard()) return "Invalid URL";
    return "geçerli bir URL olmalı";
  });
}

Schema Schema::optional() const {
  auto n = std::make_shared<Node>(*node_);
  n->optional = true;
  return wrap(std::move(n));
}

Schema Schema::nullable() const {
  auto n = std::make_shared<Node>(*node_);
  n->nullable = true;
  return wrap(std::move(n));
}

Schema Schema::withDefault(Json value) const {
  auto n = std::make_shared<Node>(*node_);
  n->defaultValue = std::move(value);
  return wrap(std::move(n));
}

Schema Schema::refine(std::function<std::optional<std::string>(const Json&)> check) const {
  return withCheck(*this, std::move(check));
}

Schema Schema::transform(std::function<Json(const Json&)> fn) const {
  return withStep(*this, Step{{}, std::move(fn)});
}

Schema Schema::passthrough() const {
  requireKind(*node_, {Kind::Object}, "passthrough");
  auto n = std::make_shared<Node>(*node_);
  n->unknown = Unknown::Passthrough;
  return wrap(std::move(n));
}

Schema Schema::strict() const {
  requireKind(*node_, {Kind::Object}, "strict");
  auto n = std::make_shared<Node>(*node_);
  n->unknown = Unknown::Strict;
  return wrap(std::move(n));
}

bool Schema::isOptional() const { return node_->optional || node_->defaultValue.has_value(); }

Schema string() { return wrap(make(Kind::String)); }
Schema number() { return wrap(make(Kind::Number)); }
Schema integer() { return wrap(make(Kind::Integer)); }
Schema boolean() { return wrap(make(Kind::Boolean)); }
Schema any() { return wrap(make(Kind::Any)); }
Schema nullValue() { return wrap(make(Kind::Null)); }

Schema literal(Json value) {
  auto n = make(Kind::Literal);
  n->literal = std::move(value);
  return wrap(std::move(n));
}

Schema enumOf(std::vector<std::string> values) {
  auto n = make(Kind::Enum);
  n->enumValues = std::move(values);
  return wrap(std::move(n));
}

Schema array(Schema item) {
  auto n = make(Kind::Array);
  n->item = std::move(item);
  return wrap(std::move(n));
}

Schema record(Schema value) {
  auto n = make(Kind::Record);
  n->item = std::move(value);
  return wrap(std::move(n));
}

Schema object(std::vector<std::pair<std::string, Schema>> fields) {
  auto n = make(Kind::Object);
  n->fields = std::move(fields);
  return wrap(std::move(n));
}

Schema unionOf(std::vector<Schema> options) {
  auto n = make(Kind::Union);
  n->options = std::move(options);
  return wrap(std::move(n));
}

Schema discriminated(std::string key, std::vector<std::pair<std::string, Schema>> options) {
  auto n = make(Kind::Discriminated);
  n->tagKey = std::move(key);
  n->fields = std::move(options);
  return wrap(std::move(n));
}

}  // namespace vm::schema
