/*
 * Big-endian byte writers and datagram builders for NetFlow v5, v9 and IPFIX test input. Netflow
 * keeps each flowset as finished bytes; templateSet, optionsTemplateSet and dataSet all end in
 * set, and build only puts the version's header in front, so flowsets appear in the order they
 * were added. V5 instead keeps its records and lays them all out in build.
 */
#include "testing/packet_builders.h"

#include "ipv4.h"

namespace halvex {

// at() throws std::out_of_range when offset + 1 is past the end, so put* only overwrites bytes
// that already exist.
void putU16(Bytes& b, size_t offset, uint16_t v) {
  b.at(offset) = static_cast<uint8_t>(v >> 8);
  b.at(offset + 1) = static_cast<uint8_t>(v);
}
void putU32(Bytes& b, size_t offset, uint32_t v) {
  putU16(b, offset, static_cast<uint16_t>(v >> 16));
  putU16(b, offset + 2, static_cast<uint16_t>(v));
}
void appendU8(Bytes& b, uint8_t v) { b.push_back(v); }
void appendU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void appendU32(Bytes& b, uint32_t v) {
  appendU16(b, static_cast<uint16_t>(v >> 16));
  appendU16(b, static_cast<uint16_t>(v));
}
void appendBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

uint32_t ip(std::string_view text) { return parseIPv4(text).value_or(0); }

Bytes V5::build() const {
  Bytes b;
  // The 24-byte header is version, then a record count taken from Flows, then the clock, sequence,
  // engine and sampling fields; each record adds 48 bytes.
  appendU16(b, 5);
  appendU16(b, static_cast<uint16_t>(Flows.size()));
  appendU32(b, Uptime);
  appendU32(b, ExportSecs);
  appendU32(b, ExportNsecs);
  appendU32(b, Sequence);
  appendU8(b, EngineType);
  appendU8(b, EngineId);
  appendU16(b, Sampling);
  for (const V5Flow& f : Flows) {
    appendU32(b, f.Src);
    appendU32(b, f.Dst);
    appendU32(b, f.NextHop);
    appendU16(b, f.Input);
    appendU16(b, f.Output);
    appendU32(b, f.Packets);
    appendU32(b, f.Octets);
    appendU32(b, f.First);
    appendU32(b, f.Last);
    appendU16(b, f.SrcPort);
    appendU16(b, f.DstPort);
    appendU8(b, 0);  // pad1
    appendU8(b, f.TCPFlags);
    appendU8(b, f.Protocol);
    appendU8(b, f.Tos);
    appendU16(b, f.SrcAs);
    appendU16(b, f.DstAs);
    appendU8(b, f.SrcMask);
    appendU8(b, f.DstMask);
    appendU16(b, 0);  // pad2
  }
  return b;
}

namespace {

void appendSpecifier(Bytes& b, uint16_t version, const Specifier& s) {
  // Only IPFIX with a non-zero enterprise number gets the 8-byte form with the top bit of the id
  // set; v9 always writes the id and length alone.
  if (version == 10 && s.EnterpriseNumber != 0) {
    appendU16(b, static_cast<uint16_t>(s.Id | 0x8000));
    appendU16(b, s.Length);
    appendU32(b, s.EnterpriseNumber);
    return;
  }
  appendU16(b, s.Id);
  appendU16(b, s.Length);
}

}  // namespace

Netflow& Netflow::templateSet(uint16_t id, std::initializer_list<Specifier> fields) {
  Bytes body;
  appendU16(body, id);
  appendU16(body, static_cast<uint16_t>(fields.size()));
  for (const Specifier& s : fields) appendSpecifier(body, Version, s);
  // Template sets are numbered 2 in IPFIX and 0 in v9.
  return set(Version == 10 ? 2 : 0, body);
}

Netflow& Netflow::optionsTemplateSet(uint16_t id, std::initializer_list<Specifier> scope,
                                     std::initializer_list<Specifier> options) {
  Bytes body;
  appendU16(body, id);
  if (Version == 10) {
    // IPFIX counts fields, the total and then the scope fields; v9 gives the byte lengths of the
    // scope and option specifiers, at 4 bytes each.
    appendU16(body, static_cast<uint16_t>(scope.size() + options.size()));
    appendU16(body, static_cast<uint16_t>(scope.size()));
  } else {
    appendU16(body, static_cast<uint16_t>(scope.size() * 4));
    appendU16(body, static_cast<uint16_t>(options.size() * 4));
  }
  for (const Specifier& s : scope) appendSpecifier(body, Version, s);
  for (const Specifier& s : options) appendSpecifier(body, Version, s);
  while (body.size() % 4 != 0) body.push_back(0);
  return set(Version == 10 ? 3 : 1, body);
}

Netflow& Netflow::dataSet(uint16_t id, const Bytes& records) {
  Bytes body = records;
  while ((body.size() + 4) % 4 != 0) body.push_back(0);
  return set(id, body);
}

Netflow& Netflow::set(uint16_t id, const Bytes& body) {
  Bytes s;
  appendU16(s, id);
  appendU16(s, static_cast<uint16_t>(body.size() + 4));
  appendBytes(s, body);
  Sets.push_back(std::move(s));
  return *this;
}

Bytes Netflow::build() const {
  Bytes b;
  appendU16(b, Version);
  if (Version == 10) {
    // IPFIX carries the message length, which is known only after the sets are appended, so it is
    // patched at offset 2 below.
    appendU16(b, 0);  // length, filled in below
    appendU32(b, ExportSecs);
    appendU32(b, Sequence);
    appendU32(b, Domain);
  } else {
    // RFC 3954 §5.1 counts records here; collectors treat it as advisory, and a count of
    // flowsets is what these tests need.
    appendU16(b, static_cast<uint16_t>(Sets.size()));
    appendU32(b, Uptime);
    appendU32(b, ExportSecs);
    appendU32(b, Sequence);
    appendU32(b, Domain);
  }
  for (const Bytes& s : Sets) appendBytes(b, s);
  if (Version == 10) putU16(b, 2, static_cast<uint16_t>(b.size()));
  return b;
}

}  // namespace halvex
