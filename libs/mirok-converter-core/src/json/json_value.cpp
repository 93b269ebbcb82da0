// JsonValue: ownership, copying, equality and the small builders.
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mirok/core/json.h"

namespace mirok::core {

// Implements JsonValue as a tagged union: type_, and for numbers number_kind_, tell which member
// is current. Strings, arrays and objects sit on the heap and belong to exactly one value. Copying
// clones the whole tree, steal hands the pointer over and leaves the source Null, and destroy
// frees it; assignment and moving are built from these three. The builders add and push grow a
// tree, turning a Null into the container they need.
JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(std::nullptr_t) noexcept {}
JsonValue::JsonValue(bool b) noexcept : type_(Type::Bool) { bool_ = b; }
JsonValue::JsonValue(double d) noexcept : type_(Type::Number), number_kind_(NumberKind::Float) {
  double_ = d;
}
JsonValue::JsonValue(std::string s) : type_(Type::String) {
  string_ = new std::string(std::move(s));
}
JsonValue::JsonValue(std::string_view s) : type_(Type::String) { string_ = new std::string(s); }
// Without this overload a string literal would convert to bool rather than to a string. The
// pointer must be non-null, and the text ends at its first zero byte.
JsonValue::JsonValue(const char* s) : type_(Type::String) { string_ = new std::string(s); }
JsonValue::JsonValue(Array a) : type_(Type::Array) { array_ = new Array(std::move(a)); }
JsonValue::JsonValue(Object o) : type_(Type::Object) { object_ = new Object(std::move(o)); }

JsonValue JsonValue::array() { return JsonValue(Array{}); }
JsonValue JsonValue::object() { return JsonValue(Object{}); }

// Neither setter frees what the value held before, so they are meant for values that own no string
// or container.
void JsonValue::set_int(std::int64_t v) noexcept {
  type_ = Type::Number;
  // A non-negative integer reads back from its text as Unsigned; keep both forms equal.
  if (v >= 0) {
    number_kind_ = NumberKind::Unsigned;
    uint_ = static_cast<std::uint64_t>(v);
  } else {
    number_kind_ = NumberKind::Negative;
    int_ = v;
  }
}

void JsonValue::set_uint(std::uint64_t v) noexcept {
  type_ = Type::Number;
  number_kind_ = NumberKind::Unsigned;
  uint_ = v;
}

// Copying an array or object runs this constructor again for the nested values, so the two trees
// share no storage.
JsonValue::JsonValue(const JsonValue& other)
    : type_(other.type_), number_kind_(other.number_kind_), position_(other.position_) {
  switch (type_) {
    case Type::Null:
      break;
    case Type::Bool:
      bool_ = other.bool_;
      break;
    case Type::Number:
      if (number_kind_ == NumberKind::Float) {
        double_ = other.double_;
      } else {
        // Serves Unsigned and Negative alike, as both are 64-bit integers in the same storage.
        uint_ = other.uint_;
      }
      break;
    case Type::String:
      string_ = new std::string(*other.string_);
      break;
    case Type::Array:
      array_ = new Array(*other.array_);
      break;
    case Type::Object:
      object_ = new Object(*other.object_);
      break;
  }
}

// Overwrites the union without freeing it, so this value must own nothing: callers use a fresh
// value or call destroy() first.
void JsonValue::steal(JsonValue& other) noexcept {
  type_ = other.type_;
  number_kind_ = other.number_kind_;
  position_ = other.position_;
  // The union is trivially copyable: copying its widest member moves whatever it holds.
  static_assert(sizeof(uint_) >= sizeof(void*) && sizeof(uint_) >= sizeof(double));
  std::memcpy(static_cast<void*>(&uint_), static_cast<const void*>(&other.uint_), sizeof(uint_));
  // The source must give up its pointer, or both destructors would delete the same object.
  other.type_ = Type::Null;
  other.number_kind_ = NumberKind::Unsigned;
  other.uint_ = 0;
}

JsonValue::JsonValue(JsonValue&& other) noexcept { steal(other); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // The copy comes first for two reasons: if an allocation throws, the old content is intact,
    // and `other` may be a child of this value, as in v = v.as_array()[0], which destroy() would
    // free.
    JsonValue copy(other);
    destroy();
    steal(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value's tree: detach it before releasing the tree.
    JsonValue taken;
    taken.steal(other);
    destroy();
    steal(taken);
  }
  return *this;
}

JsonValue::~JsonValue() { destroy(); }

void JsonValue::destroy() noexcept {
  switch (type_) {
    case Type::String:
      delete string_;
      break;
    case Type::Array:
    case Type::Object: {
      // Deep trees are released level by level from a work list instead of by nested
      // destructor calls, so that the depth of a document cannot exhaust the stack.
      auto move_nested_out = [](JsonValue& v, std::vector<JsonValue>& pending) {
        if (v.type_ == Type::Array) {
          for (JsonValue& child : *v.array_) {
            // Moving a child out leaves a Null in its slot. Scalars and strings stay behind and
            // are freed with their container.
            if (child.is_container()) pending.emplace_back(std::move(child));
          }
        } else {
          for (Member& m : *v.object_) {
            if (m.value.is_container()) pending.emplace_back(std::move(m.value));
          }
        }
      };
      // Children are now leaves (or moved-out nulls): freeing the container recurses no further.
      auto free_flat = [](JsonValue& v) {
        if (v.type_ == Type::Array) {
          delete v.array_;
        } else {
          delete v.object_;
        }
        // Marks the value as empty so that its own destructor finds nothing left to delete.
        v.type_ = Type::Null;
        v.uint_ = 0;
      };
      std::vector<JsonValue> pending;
      // For [[1],[2,[3]]] the list first receives [1] and [2,[3]], and the outer array is freed
      // holding two nulls. Then [2,[3]] is taken, adds [3] to the list and is freed, and so on
      // until the list is empty.
      move_nested_out(*this, pending);
      free_flat(*this);
      while (!pending.empty()) {
        JsonValue v;
        // Taken out of the list before its children are added, since growing the vector would
        // invalidate a reference to its last element.
        v.steal(pending.back());
        pending.pop_back();
        move_nested_out(v, pending);
        free_flat(v);
      }
      break;
    }
    default:
      break;
  }
  // Leaves a valid Null behind, which is the state steal needs when an assignment continues.
  type_ = Type::Null;
  number_kind_ = NumberKind::Unsigned;
  uint_ = 0;
}

// Looks at number_kind_ alone and not at type_, so callers test is_number() first, as
// json_read_f64 does.
double JsonValue::as_double() const noexcept {
  switch (number_kind_) {
    case NumberKind::Unsigned:
      return static_cast<double>(uint_);
    case NumberKind::Negative:
      return static_cast<double>(int_);
    case NumberKind::Float:
      return double_;
  }
  return 0.0;
}

namespace {
// Asking for the wrong type is a programming error, so it throws instead of returning a
// JsonResult; readers of input test the type beforehand.
[[noreturn]] void wrong_type(const char* wanted) {
  throw std::logic_error(std::string("JSON value is not ") + wanted);
}
}  // namespace

const std::string& JsonValue::as_string() const {
  if (type_ != Type::String) wrong_type("a string");
  return *string_;
}
const JsonValue::Array& JsonValue::as_array() const {
  if (type_ != Type::Array) wrong_type("an array");
  return *array_;
}
JsonValue::Array& JsonValue::as_array() {
  if (type_ != Type::Array) wrong_type("an array");
  return *array_;
}
const JsonValue::Object& JsonValue::as_object() const {
  if (type_ != Type::Object) wrong_type("an object");
  return *object_;
}
JsonValue::Object& JsonValue::as_object() {
  if (type_ != Type::Object) wrong_type("an object");
  return *object_;
}

// Returns the first of several equal keys. A null result means either that the key is absent or
// that this is not an object.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (const Member& m : *object_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Does not look for an existing key: adding "a" twice stores two members, and find returns the
// first. Any type other than Null or Object throws. Use the returned reference only until the next
// add, which may move the members.
JsonValue& JsonValue::add(std::string key, JsonValue value) {
  if (type_ == Type::Null) *this = object();
  Object& members = as_object();
  members.push_back(Member{std::move(key), std::move(value), std::nullopt});
  return members.back().value;
}

// Follows the rules of add: Null becomes an array, other types throw, and the reference may go
// stale at the next push.
JsonValue& JsonValue::push(JsonValue value) {
  if (type_ == Type::Null) *this = array();
  Array& elements = as_array();
  elements.push_back(std::move(value));
  return elements.back();
}

// Members are compared in stored order, so {"a":1,"b":2} differs from {"b":2,"a":1}. The position_
// of the two values is ignored.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case JsonValue::Type::Null:
      return true;
    case JsonValue::Type::Bool:
      return a.bool_ == b.bool_;
    case JsonValue::Type::Number:
      // Integer 1 and floating point 1.0 are therefore different values.
      if (a.number_kind_ != b.number_kind_) return false;
      // Ordinary floating point rules apply: NaN differs from itself, while 0.0 equals -0.0.
      if (a.number_kind_ == JsonValue::NumberKind::Float) return a.double_ == b.double_;
      return a.uint_ == b.uint_;
    case JsonValue::Type::String:
      return *a.string_ == *b.string_;
    case JsonValue::Type::Array:
      return *a.array_ == *b.array_;
    case JsonValue::Type::Object:
      return *a.object_ == *b.object_;
  }
  return false;
}

}  // namespace mirok::core
