#include "templates.h"

#include <utility>

#include "decoders/netflow_decoder.h"

namespace halvex {
namespace {

// Version in bits 48-63, domain in 16-47, template id in 0-15. Each part is widened before
// it is shifted, so no bit of the domain is lost to 32-bit arithmetic.
uint64_t templateKey(uint16_t version, uint32_t domain, uint16_t id) {
  return (uint64_t{version} << 48) | (uint64_t{domain} << 16) | uint64_t{id};
}

constexpr uint64_t kDomainMask = ~uint64_t{0xFFFF};

}  // namespace

void Templates::erase(Map::iterator it) {
  fields_ -= it->second.Value.Fields.size();
  m_.erase(it);
}

MaybeError Templates::AddTemplate(uint16_t version, uint32_t domain, uint16_t id, Template t) {
  const uint64_t key = templateKey(version, domain, id);
  auto it = m_.find(key);
  const size_t old_fields = it == m_.end() ? 0 : it->second.Value.Fields.size();
  if (it == m_.end() && m_.size() >= kMaxTemplates) return Error{std::string(kTemplateCapacity)};
  if (fields_ - old_fields + t.Fields.size() > kMaxTemplateFields) {
    // The exporter has moved to a layout we cannot hold; decoding its data with the old one
    // would turn every field into another, so the old one goes too.
    if (it != m_.end()) erase(it);
    return Error{std::string(kTemplateCapacity)};
  }
  fields_ = fields_ - old_fields + t.Fields.size();
  const int64_t seen = now();
  if (it == m_.end()) {
    m_.emplace(key, Entry{std::move(t), seen});
  } else {
    it->second = Entry{std::move(t), seen};
  }
  return std::nullopt;
}

Result<const Template*> Templates::GetTemplate(uint16_t version, uint32_t domain, uint16_t id) {
  auto it = m_.find(templateKey(version, domain, id));
  if (it == m_.end()) return templateNotFound(version, domain, id);
  // The difference is taken wrapping (two's complement), so no clock value can make it
  // overflow; on a monotonic clock it is the plain age.
  const int64_t age =
      static_cast<int64_t>(static_cast<uint64_t>(now()) - static_cast<uint64_t>(it->second.SeenNS));
  if (age <= kTemplateLifeNS) return &it->second.Value;
  erase(it);
  return templateNotFound(version, domain, id);
}

void Templates::RemoveDomain(uint16_t version, uint32_t domain) {
  const uint64_t want = templateKey(version, domain, 0);
  absl::erase_if(m_, [&](const auto& kv) {
    if ((kv.first & kDomainMask) != want) return false;
    fields_ -= kv.second.Value.Fields.size();
    return true;
  });
}

void Templates::RemoveTemplate(uint16_t version, uint32_t domain, uint16_t id) {
  auto it = m_.find(templateKey(version, domain, id));
  if (it != m_.end()) erase(it);
}

void Templates::RemoveTemplates(uint16_t version, uint32_t domain, bool options) {
  const uint64_t want = templateKey(version, domain, 0);
  absl::erase_if(m_, [&](const auto& kv) {
    if ((kv.first & kDomainMask) != want || kv.second.Value.Options != options) return false;
    fields_ -= kv.second.Value.Fields.size();
    return true;
  });
}

}  // namespace halvex
