// The section keyword table and the driver-name tests.
#include "profile/section_kind.h"
#include "support/text.h"

struct SectionKeyword {
    const char* keyword;
    SectionKind kind;
};

static const SectionKeyword SECTION_KEYWORDS[] = {
    {":CONFIG", SECTION_CONFIG},
    {":FILES", SECTION_FILES},
    {":QALINI", SECTION_INI},
    {":TITLE", SECTION_TITLE},
    {":PRESENCECHECK", SECTION_PRESENCE_CHECK},
    {":ABIOS", SECTION_ABIOS},
    {":ABIOS_SYSTEM", SECTION_ABIOS},
    {":ABIOS_PATCH", SECTION_ABIOS},
};

const char* section_keyword_at(size_t index)
{
    return index < sizeof SECTION_KEYWORDS / sizeof SECTION_KEYWORDS[0] ? SECTION_KEYWORDS[index].keyword
                                                                          : nullptr;
}

SectionKind section_kind_of(const char* header_line)
{
    for (const SectionKeyword& entry : SECTION_KEYWORDS)
        if (text_equal_ci(header_line, entry.keyword))
            return entry.kind;
    return SECTION_NONE;
}

static bool mentions(char* line, const char* name)
{
    return text_find(text_upper(line), name) != nullptr;
}

bool mentions_scsi_sys(char* line) { return mentions(line, "SCSI.SYS"); }
bool mentions_optical_sys(char* line) { return mentions(line, "OPTICAL.SYS"); }

static const char QALSCSI_STATEMENT[] = "BASEDEV=QALSCSI.DMD";

// SCSI.SYS is never loaded itself: the host adapter's own driver stands in.
int config_line_statements(char* line, const char* statements[2])
{
    if (mentions_scsi_sys(line)) {
        statements[0] = QALSCSI_STATEMENT;
        return 1;
    }
    if (mentions_optical_sys(line)) {
        statements[0] = QALSCSI_STATEMENT;
        statements[1] = line;
        return 2;
    }
    statements[0] = line;
    return 1;
}
