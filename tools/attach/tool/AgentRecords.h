// AgentRecords: reading the records of the agent's payloads: a record at an
// offset (the caller has checked that it lies inside), and the one error of
// a payload that breaks its form.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "tools/attach/tool/RemoteAgent.h"

namespace kestrin_attach {

template <class T> T RecordAt(const std::string &payload, std::size_t at) {
  T value = {};
  std::memcpy(&value, payload.data() + at, sizeof(value));
  return value;
}

[[noreturn]] inline void Malformed(const char *what) {
  RaiseAttachError(std::string("the agent sent a malformed ") + what);
}

} // namespace kestrin_attach
