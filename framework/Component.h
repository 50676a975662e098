// The component base: an object that may have an owner, which frees it. An
// owner frees its remaining components, last added first, when it goes.
#pragma once

#include <vector>

namespace kestrin {

class TComponent {
public:
  explicit TComponent(TComponent *owner);
  virtual ~TComponent();
  TComponent(const TComponent &) = delete;
  TComponent &operator=(const TComponent &) = delete;

  TComponent *Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }

private:
  TComponent *owner_;
  std::vector<TComponent *> components_;
};

} // namespace kestrin
