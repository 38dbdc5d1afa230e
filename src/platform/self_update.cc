#include "platform/self_update.h"

namespace vardune::platform {

std::optional<Refusal> refusal_from(DeletionOpen opened, std::vector<std::string> holders) {
  switch (opened) {
    case DeletionOpen::kDenied:
      return Refusal{Refusal::Cause::kNoRights, false, {}};
    case DeletionOpen::kSharingViolation:
      return Refusal{Refusal::Cause::kInUse, false, std::move(holders)};
    case DeletionOpen::kOpened:
      // This user may delete it, and nothing holds it unshared: what the system refused is a
      // program that runs from it, the one refusal that an open for deletion does not meet.
      return Refusal{Refusal::Cause::kInUse, true, std::move(holders)};
    case DeletionOpen::kMissing:
    case DeletionOpen::kFailed:
      break;
  }
  return std::nullopt;
}

}  // namespace vardune::platform
