// One exporter's NetFlow v9 / IPFIX template store.
//
// Owned by the exporter's Exporter record and touched only by the main loop: the
// NetFlow/IPFIX decoder stores every template it reads (AddTemplate) and looks one up for
// every data flowset (GetTemplate), and deletes what an IPFIX exporter withdraws
// (RemoveTemplate, RemoveTemplates); a detected exporter restart clears one domain
// (RemoveDomain). Templates are held in a compact form of our own, copied out of the
// datagram, because the receive buffer is reused once decode returns.
//
// Memory is bounded twice: at most kMaxTemplates templates and kMaxTemplateFields fields in
// total. A forged exporter could otherwise park 4096 templates of ~16,000 fields each in one
// store. A template lapses 30 minutes after the exporter last sent it; lapse is tested only
// at lookup, so a lapsed entry keeps its place (and counts toward both caps) until it is
// looked up or its domain is removed. There is no timer and no sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "error.h"
#include "flow_plan.h"

namespace halvex {

inline constexpr size_t kMaxTemplates = 4096;
inline constexpr size_t kMaxTemplateFields = 262'144;
inline constexpr int64_t kTemplateLifeNS = 30LL * 60 * 1'000'000'000;  // 30 minutes
inline constexpr std::string_view kTemplateCapacity = "template capacity";

// One field specifier of a template as the exporter defined it.
struct TemplateField {
  uint16_t Id = 0;      // element id, without the IPFIX enterprise bit
  uint16_t Length = 0;  // bytes; 65535 in IPFIX means variable length
  uint32_t EnterpriseNumber = 0;
  bool Enterprise = false;  // IPFIX enterprise-specific element
};

// A template or options template record. For an options template the first ScopeFields
// entries of Fields are its scope fields, the rest its option fields.
// MinRecordBytes, Variable and Plan are worked out by the decoder when it reads the template,
// so a data flowset's records can be split, and turned into flows, without walking the
// fields again.
struct Template {
  bool Options = false;
  uint16_t ScopeFields = 0;
  bool Variable = false;        // some field has variable length (IPFIX)
  uint64_t MinRecordBytes = 0;  // fixed lengths, plus one length byte per variable field
  std::vector<TemplateField> Fields;
  FlowPlan Plan;  // where the elements of a Flow sit in each record
};

class Templates {
 public:
  // `monotonic_ns` is read for every AddTemplate and GetTemplate; it must outlive the store.
  // A null clock reads as 0.
  explicit Templates(const std::function<int64_t()>* monotonic_ns = nullptr)
      : clock_(monotonic_ns) {}

  // Stores `t` under (version, domain, id), replacing what was there with a fresh 30-minute
  // life. A new key while kMaxTemplates entries are held, or a template that would lift the
  // store past kMaxTemplateFields fields, is refused with "template capacity". A replacement
  // is allowed when the store is full; a refused replacement deletes the entry it would have
  // replaced, because the exporter has abandoned that layout: its data then reads as a
  // missing template rather than being decoded with the old one.
  [[nodiscard]] MaybeError AddTemplate(uint16_t version, uint32_t domain, uint16_t id, Template t);

  // The template under (version, domain, id), if one was stored at most 30 minutes ago
  // (inclusive, to the nanosecond). Otherwise the decoder's template-not-found error; a
  // lapsed entry is deleted. A lookup does not extend a template's life. The pointer is
  // valid until the next call on this store.
  [[nodiscard]] Result<const Template*> GetTemplate(uint16_t version, uint32_t domain, uint16_t id);

  // Deletes every template of (version, domain), whatever its id. Walks the whole store.
  void RemoveDomain(uint16_t version, uint32_t domain);

  // Deletes the template under (version, domain, id), if any: an IPFIX template withdrawal,
  // or a template the decoder refused. One lookup.
  void RemoveTemplate(uint16_t version, uint32_t domain, uint16_t id);

  // Deletes every template (`options` false) or every options template (`options` true) of
  // (version, domain): the IPFIX withdrawal of all templates. Walks the whole store.
  void RemoveTemplates(uint16_t version, uint32_t domain, bool options);

  size_t size() const { return m_.size(); }
  size_t fields() const { return fields_; }

 private:
  struct Entry {
    Template Value;
    int64_t SeenNS = 0;
  };
  using Map = absl::flat_hash_map<uint64_t, Entry>;
  int64_t now() const { return clock_ != nullptr && *clock_ ? (*clock_)() : 0; }
  // Deletes one entry, keeping fields_ its sum.
  void erase(Map::iterator it);

  const std::function<int64_t()>* clock_;
  Map m_;
  size_t fields_ = 0;  // sum of Fields.size() over m_
};

}  // namespace halvex
