// The payload that a recognised response delivers under its row's event code: the conversions of
// the row's flags (status bits, stripped text, numbers, number lists, 16-bit text and string
// lists). Pure: no acknowledgement is sent here.
#pragma once

#include "response/event_data.h"
#include "response/response_table.h"

namespace qvx {

// A new payload, raw itself when the row converts nothing, or null when there was no memory for
// the converted payload. A counted list that does not pass its checks gives the text instead.
CEventData* ConvertPayload(CEventData* raw, const ResponseDefinition& row);

}  // namespace qvx
