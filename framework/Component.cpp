// TComponent: owner bookkeeping.
#include "framework/Component.h"

#include <algorithm>

namespace kestrin {

TComponent::TComponent(TComponent *owner) : owner_(owner) {
  if (owner_ != nullptr)
    owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  // Each child is unlinked before its delete, so its destructor does not search the list being
  // emptied here.
  while (!components_.empty()) {
    TComponent *last = components_.back();
    components_.pop_back();
    last->owner_ = nullptr;
    delete last;
  }
  // Freed before its owner, a component must leave the list, or the owner would delete it again.
  if (owner_ != nullptr) {
    auto &siblings = owner_->components_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}

} // namespace kestrin
