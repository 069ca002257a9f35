#include "runner/device/device_action.h"

#include <utility>
#include <vector>

#include "runner/device/action_table.h"

namespace vm::device {
namespace {

using schema::Schema;

// Each row's record, built once, in the table's order.
const Schema& rowSchema(const ActionRow& row) {
  static const std::vector<Schema> schemas = [] {
    std::vector<Schema> out;
    for (const ActionRow& each : actionTable()) out.push_back(each.params());
    return out;
  }();
  return schemas.at(static_cast<std::size_t>(&row - actionTable().data()));
}

Schema buildSchema() {
  std::vector<std::pair<std::string, Schema>> options;
  for (const ActionRow& row : actionTable()) {
    const std::string name(row.name);
    options.emplace_back(name, schema::object({
                                   {"action", schema::literal(name)},
                                   {"params", rowSchema(row).withDefault(Json::object())},
                               }));
  }
  return schema::discriminated("action", std::move(options));
}

}  // namespace

bool isReadAction(std::string_view action) {
  const ActionRow* row = findAction(action);
  return row && row->level == LevelClass::Read;
}

const schema::Schema& deviceActionSchema() {
  static const Schema schema = buildSchema();
  return schema;
}

DeviceActionParse parseDeviceAction(Json action, Json params) {
  // Paths, contents and commands go to the system as UTF-8, where a lone surrogate the office
  // escaped has no spelling: it becomes U+FFFD there, as it would from JavaScript.
  if (!params.is_null()) params = json::withoutLoneSurrogates(std::move(params));
  // The common case checks only the row's own record; anything it refuses is checked again as a
  // whole so that the problem reads as it always has ("params.path: ...", "action: ...").
  const ActionRow* row =
      action.is_string() ? findAction(action.get_ref<const std::string&>()) : nullptr;
  if (row && params.is_null()) {
    return {DeviceAction{std::string(row->name), Json::object(), row}, {}};
  }
  if (row) {
    schema::Result result = rowSchema(*row).parse(params);
    if (result.ok) return {DeviceAction{std::string(row->name), std::move(result.value), row}, {}};
  }
  Json input = Json::object();
  input["action"] = std::move(action);
  if (!params.is_null()) input["params"] = std::move(params);
  schema::Result whole = deviceActionSchema().parse(input);
  // The rows accept every record the whole accepts: here it only names the problem (and a record
  // that slipped between the two is refused, not run).
  return {std::nullopt, whole.ok ? std::string("action: geçersiz") : std::move(whole.problem)};
}

}  // namespace vm::device
