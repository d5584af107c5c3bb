#include <utility>
#include <vector>

#include "lib/json/json.hpp"

namespace lib::json {

namespace {

bool has_children(const Value& value) { return !value.items.empty() || !value.members.empty(); }

void copy_scalar(const Value& from, Value& to) {
  to.kind = from.kind;
  to.boolean = from.boolean;
  to.text = from.text;
}

// Moves the nested children of value into pending and drops the flat ones.
void detach_children(Value& value, std::vector<Value>& pending) {
  for (Value& item : value.items) {
    if (has_children(item)) pending.push_back(std::move(item));
  }
  for (Member& member : value.members) {
    if (has_children(member.value)) pending.push_back(std::move(member.value));
  }
  value.items.clear();
  value.members.clear();
}

}  // namespace

Value::Value(const Value& other) {
  copy_scalar(other, *this);
  // Each pair is a copied value whose children are still to be copied. A container's children
  // are all added before any of them is visited, so the pointers into it stay valid.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    to->items.reserve(from->items.size());
    for (const Value& item : from->items) copy_scalar(item, to->items.emplace_back());
    to->members.reserve(from->members.size());
    for (const Member& member : from->members) {
      Member& copy = to->members.emplace_back();
      copy.key = member.key;
      copy_scalar(member.value, copy.value);
    }
    for (std::size_t i = 0; i < from->items.size(); ++i) {
      if (has_children(from->items[i])) pending.emplace_back(&from->items[i], &to->items[i]);
    }
    for (std::size_t i = 0; i < from->members.size(); ++i) {
      if (has_children(from->members[i].value)) {
        pending.emplace_back(&from->members[i].value, &to->members[i].value);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  if (!has_children(*this)) return;
  std::vector<Value> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    Value value = std::move(pending.back());
    pending.pop_back();
    detach_children(value, pending);
  }
}

}  // namespace lib::json
