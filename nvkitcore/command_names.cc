/*
 * Turns a command code into a readable name for messages: a 256-slot table indexed by the code is
 * filled once from the list of known commands, and a code with no entry gets a name generated from
 * its value in hex.
 */
#include <array>
#include <string>

#include <fmt/format.h>

#include "nvkitcore/memd_packet.h"

namespace nvkitcore {
namespace {

struct NamedCommand {
  CommandCode code;
  const char* name;
};

// Entries need not be sorted or contiguous; codes missing from the list leave empty slots, and if
// a code were listed twice the later entry would win when the table is built.
constexpr NamedCommand kNames[] = {
    {0x00, "CMD_GET"},
    {0x01, "CMD_SET"},
    {0x02, "CMD_ADD"},
    {0x03, "CMD_REPLACE"},
    {0x04, "CMD_DELETE"},
    {0x05, "CMD_INCREMENT"},
    {0x06, "CMD_DECREMENT"},
    {0x0a, "CMD_NOOP"},
    {0x0e, "CMD_APPEND"},
    {0x0f, "CMD_PREPEND"},
    {0x10, "CMD_STAT"},
    {0x1c, "CMD_TOUCH"},
    {0x1d, "CMD_GAT"},
    {0x1f, "CMD_HELLO"},
    {0x20, "CMD_SASLLISTMECHS"},
    {0x21, "CMD_SASLAUTH"},
    {0x22, "CMD_SASLSTEP"},
    {0x48, "CMD_GETALLVBSEQNOS"},
    {0x50, "CMD_DCPOPENCONNECTION"},
    {0x51, "CMD_DCPADDSTREAM"},
    {0x52, "CMD_DCPCLOSESTREAM"},
    {0x53, "CMD_DCPSTREAMREQ"},
    {0x54, "CMD_DCPGETFAILOVERLOG"},
    {0x55, "CMD_DCPSTREAMEND"},
    {0x56, "CMD_DCPSNAPSHOTMARKER"},
    {0x57, "CMD_DCPMUTATION"},
    {0x58, "CMD_DCPDELETION"},
    {0x59, "CMD_DCPEXPIRATION"},
    {0x5a, "CMD_DCPFLUSH"},
    {0x5b, "CMD_DCPSETVBUCKETSTATE"},
    {0x5c, "CMD_DCPNOOP"},
    {0x5d, "CMD_DCPBUFFERACK"},
    {0x5e, "CMD_DCPCONTROL"},
    {0x83, "CMD_GETREPLICA"},
    {0x89, "CMD_SELECTBUCKET"},
    {0x91, "CMD_OBSERVESEQNO"},
    {0x92, "CMD_OBSERVE"},
    {0x94, "CMD_GETLOCKED"},
    {0x95, "CMD_UNLOCKKEY"},
    {0xa0, "CMD_GETMETA"},
    {0xa2, "CMD_SETMETA"},
    {0xa8, "CMD_DELMETA"},
    {0xb5, "CMD_GETCLUSTERCONFIG"},
    {0xb6, "CMD_GETRANDOM"},
    {0xc5, "CMD_SUBDOCGET"},
    {0xc6, "CMD_SUBDOCEXISTS"},
    {0xc7, "CMD_SUBDOCDICTADD"},
    {0xc8, "CMD_SUBDOCDICTSET"},
    {0xc9, "CMD_SUBDOCDELETE"},
    {0xca, "CMD_SUBDOCREPLACE"},
    {0xcb, "CMD_SUBDOCARRAYPUSHLAST"},
    {0xcc, "CMD_SUBDOCARRAYPUSHFIRST"},
    {0xcd, "CMD_SUBDOCARRAYINSERT"},
    {0xce, "CMD_SUBDOCARRAYADDUNIQUE"},
    {0xcf, "CMD_SUBDOCCOUNTER"},
    {0xd0, "CMD_SUBDOCMULTILOOKUP"},
    {0xd1, "CMD_SUBDOCMULTIMUTATION"},
    {0xd2, "CMD_SUBDOCGETCOUNT"},
    {0xfe, "CMD_GETERRORMAP"},
};

std::array<const char*, 256> BuildTable() {
  // The braces value-initialize every slot to nullptr, which marks a code with no name.
  std::array<const char*, 256> table{};
  for (const auto& entry : kNames) table[entry.code] = entry.name;
  return table;
}

}  // namespace

std::string GetCommandName(CommandCode opcode) {
  // Built once, on the first call, and only read afterwards.
  static const std::array<const char*, 256> table = BuildTable();
  if (const char* name = table[opcode]) return name;
  // Unnamed codes format as two lowercase hex digits: 0x07 gives "CMD_x07", 0xff gives "CMD_xff".
  return fmt::format("CMD_x{:02x}", opcode);
}

}  // namespace nvkitcore
