#pragma once
// Record validation for everything that arrives from outside (office frames, bridge bodies,
// files): a small combinator library in the spirit of the records the protocol describes.
// A record drops the fields it does not list; a failed check names the first problem found as
// "<path>: <problem>" (path dotted, array items as [n]; no path at the top level).
//
//   auto body = schema::object({
//       {"runId", schema::string().regex("^[A-Za-z0-9_-]{1,64}$")},
//       {"timeoutSec", schema::integer().gt(0)},
//       {"model", schema::string().min(1).optional()},
//   });
//   schema::Result r = body.parse(frame["body"]);
//   if (!r.ok) reply("geçersiz tur: " + r.problem);
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text/json.h"

namespace vm::schema {

// Which texts name a problem: the node's own Turkish texts with the field's path, or the
// validation library's standard English texts without a path ("Invalid input: expected string,
// received undefined", "Too big: expected array to have <=50 items", ...), as some office
// answers quote them.
enum class Texts { Own, Standard };

struct Result {
  bool ok = false;
  Json value;           // the validated value (unknown fields dropped, defaults filled)
  std::string problem;  // first problem, when !ok
};

class Node;
// A schema: cheap to copy, immutable once built; every modifier returns a new Schema.
class Schema {
 public:
  Schema() = default;
  explicit Schema(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  Result parse(const Json& input) const;
  Result parse(const Json& input, Texts texts) const;

  // Modifiers (meaning depends on the kind; a modifier that does not apply is a programming
  // error and throws std::logic_error when the schema is built).
  Schema min(double n) const;                 // strings: UTF-16 length; arrays: items; numbers: >=
  Schema max(double n) const;                 // strings: UTF-16 length; arrays: items; numbers: <=
  Schema gt(double n) const;                  // numbers: >
  Schema lt(double n) const;                  // numbers: <
  Schema minCodePoints(std::size_t n) const;  // strings counted in code points
  Schema maxCodePoints(std::size_t n) const;
  Schema regex(std::string pattern, std::string flags = "") const;  // ECMAScript, JsRegex
  Schema url() const;                    // an absolute URL, as `new URL(text)` reads it
  Schema optional() const;               // absent (or undefined) allowed; absent stays absent
  Schema nullable() const;               // null allowed
  Schema withDefault(Json value) const;  // absent -> value
  Schema refine(
      std::function<std::optional<std::string>(const Json&)> check) const;  // problem or nullopt
  Schema transform(std::function<Json(const Json&)> fn) const;
  Schema passthrough() const;  // objects: keep unknown fields
  Schema strict() const;       // objects: unknown fields are a problem

  bool isOptional() const;
  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  std::shared_ptr<const Node> node_;
};

Schema string();
Schema number();   // finite JSON number
Schema integer();  // a safe integer (5.0 counts)
Schema boolean();
Schema any();  // any JSON value (present)
Schema nullValue();
Schema literal(Json value);
Schema enumOf(std::vector<std::string> values);
Schema array(Schema item);
Schema record(Schema value);  // object with any keys, each value checked
Schema object(std::vector<std::pair<std::string, Schema>> fields);
Schema unionOf(std::vector<Schema> options);  // first option that accepts wins
// Chosen by a text field (like zod's discriminatedUnion): unknown tag is a problem at `key`.
Schema discriminated(std::string key, std::vector<std::pair<std::string, Schema>> options);

}  // namespace vm::schema
