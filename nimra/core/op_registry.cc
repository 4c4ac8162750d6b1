/*
 * Holds the process-wide operator table, indexed by operator id, and one slot for the legacy
 * constant builder. Registration fills an entry once, lookups return pointers into the table
 * itself, and a scoped registration swaps an entry out and back. An empty load function is what
 * marks an entry as unregistered.
 */
#include "nimra/core/op_registry.h"

#include <array>

#include "nimra/core/types.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

// Function-local, so registrations from other units' start-up code find the
// table built whatever the order of static initialisation.
std::array<OpEntry, kOpTypeNames.size()>& Table() {
  static std::array<OpEntry, kOpTypeNames.size()> table;
  return table;
}

LegacyConstBuilder& LegacyConst() {
  static LegacyConstBuilder builder;
  return builder;
}

void CheckId(int op_id) {
  NIMRA_CHECK(op_id > 0 && op_id < static_cast<int>(kOpTypeNames.size()))
      << "Operator id " << op_id << " can not be registered.";
}

}  // namespace

bool RegisterOp(int op_id, int num_inputs, OpLoader load) {
  CheckId(op_id);
  OpEntry& entry = Table()[op_id];
  NIMRA_CHECK(!entry.load) << "Operator id " << op_id << " ("
                           << kOpTypeNames[op_id] << ") is registered twice.";
  entry.load = std::move(load);
  entry.num_inputs = num_inputs;
  return true;
}

bool RegisterLegacyConst(LegacyConstBuilder build) {
  NIMRA_CHECK(!LegacyConst()) << "The legacy constant builder is registered "
                                 "twice.";
  LegacyConst() = std::move(build);
  return true;
}

const OpEntry* FindOp(int op_id) {
  // Answers null for an id out of range, where registration would end the process.
  if (op_id <= 0 || op_id >= static_cast<int>(kOpTypeNames.size())) {
    return nullptr;
  }
  const OpEntry& entry = Table()[op_id];
  return entry.load ? &entry : nullptr;
}

const LegacyConstBuilder* FindLegacyConst() {
  return LegacyConst() ? &LegacyConst() : nullptr;
}

ScopedOpRegistration::ScopedOpRegistration(int op_id, int num_inputs,
                                           OpLoader load)
    : op_id_(op_id) {
  // Has to precede the indexing below, which does no bounds check.
  CheckId(op_id);
  // May be an empty entry, in which case the destructor makes the id unregistered again.
  saved_ = Table()[op_id];
  Table()[op_id] = OpEntry{std::move(load), num_inputs};
}

ScopedOpRegistration::~ScopedOpRegistration() { Table()[op_id_] = saved_; }

}  // namespace nimra
}  // namespace zelvar
