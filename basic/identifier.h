#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "basic/uuid.h"

namespace kest {

// Base of everything that is looked up by a unique id and may carry a display name.
class Identifier {
 public:
  virtual ~Identifier() = default;

  const uuid& id() const { return id_; }
  const std::optional<std::string>& name() const { return name_; }

 protected:
  Identifier() = default;

 private:
  friend class IdentifierBuilder;
  uuid id_;
  std::optional<std::string> name_;
};

// Names an Identifier after construction; kept apart so names are set explicitly.
class IdentifierBuilder {
 public:
  explicit IdentifierBuilder(Identifier& target) : target_(target) {}
  void set_name(std::string_view name) { target_.name_ = std::string(name); }

 private:
  Identifier& target_;
};

}  // namespace kest
