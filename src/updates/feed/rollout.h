// A staged release: the manifest's "rollout" percent says what share of installations it is
// offered to so far, and each installation decides for itself against a number of its own, drawn
// once and kept in its support folder (never sent anywhere). Raising the percent keeps everyone
// who had it and adds others; 0 halts the release for all who have not installed it.
//
//   if (offer.rollout_percent && !in_rollout(*offer.rollout_percent, installation_bucket(dir)))
//       ... no update for this installation yet
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pellwick::updates {

// The numbers an installation may draw: 0 to BUCKETS - 1, a hundredth of a percent each.
inline constexpr uint32_t BUCKETS = 10000;

// This installation's number, from `rollout-bucket` in `support_dir`; drawn and written there
// (replaced whole) when the file is missing or holds anything else. Nullopt when there is no
// folder to keep it in: such an installation is in no partial rollout. Blocks on the disk.
[[nodiscard]] std::optional<uint32_t> installation_bucket(const std::filesystem::path& support_dir);

// Whether an installation with `bucket` is among the first `percent` percent.
[[nodiscard]] bool in_rollout(double percent, std::optional<uint32_t> bucket);

} // namespace pellwick::updates
