// The CONFIG.SYS statements a profile collects, kept in the order they came.
#include "sysconfig/statement_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "run/run_record.h"
#include "run/run_state.h"
#include "pool/pool.h"
#include "support/text.h"

static bool is_blank(char c) { return c == ' '; }

// The duplicate test through a hash of the stored texts beside the list:
// an open-addressed table of the nodes, kept as statements are appended.
// Anything else that changes the list (a retarget, the commit releasing
// it) leaves the table to be built again at the next test; without memory
// for it the list is searched as it stands.
struct StatementIndex {
    ConfigStatement** slots;     // malloc'd; null is a free slot
    uint32_t capacity;           // a power of two, or 0
    uint32_t count;
    const ConfigStatement* head; // the list as the table knows it
    const ConfigStatement* tail;
    bool stale;
};

static StatementIndex g_index;

static uint32_t text_hash(const char* text)
{
    uint32_t h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

static void index_put(ConfigStatement* node)
{
    uint32_t mask = g_index.capacity - 1;
    uint32_t at = text_hash(node->text) & mask;
    while (g_index.slots[at])
        at = (at + 1) & mask;
    g_index.slots[at] = node;
    g_index.count++;
}

// A table of room for at least twice the nodes, filled from the list.
static bool index_build(uint32_t nodes)
{
    uint32_t capacity = 64;
    while (capacity < 2 * nodes + 2 && capacity < (1u << 30))
        capacity *= 2;
    free(g_index.slots);
    g_index = StatementIndex{nullptr, 0, 0, nullptr, nullptr, true};
    void* slots = calloc(capacity, sizeof(ConfigStatement*));
    if (!slots)
        return false;
    g_index.slots = static_cast<ConfigStatement**>(slots);
    g_index.capacity = capacity;
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next)
        index_put(node);
    g_index.head = g_run.statements.head;
    g_index.tail = g_run.statements.head ? g_run.statements.tail : nullptr;
    g_index.stale = false;
    return true;
}

static uint32_t list_length()
{
    uint32_t n = 0;
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next)
        n++;
    return n;
}

// The table, current for the list, or false when there is none.
static bool index_ready()
{
    const ConfigStatement* tail = g_run.statements.head ? g_run.statements.tail : nullptr;
    if (g_index.slots && !g_index.stale && g_index.head == g_run.statements.head && g_index.tail == tail)
        return true;
    return index_build(list_length());
}

static bool already_stored(const char* text)
{
    if (index_ready()) {
        uint32_t mask = g_index.capacity - 1;
        for (uint32_t at = text_hash(text) & mask; g_index.slots[at]; at = (at + 1) & mask)
            if (std::strcmp(g_index.slots[at]->text, text) == 0)
                return true;
        return false;
    }
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next)
        if (std::strcmp(node->text, text) == 0)
            return true;
    return false;
}

// The node just appended joins a current table (growing it when half full).
static void index_appended(ConfigStatement* node, const ConfigStatement* old_tail)
{
    const ConfigStatement* expected = g_run.statements.head == node ? nullptr : old_tail;
    if (!g_index.slots || g_index.stale || g_index.tail != expected ||
        (expected == nullptr && g_index.head != nullptr)) {
        g_index.stale = true;
        return;
    }
    if (2 * (g_index.count + 1) > g_index.capacity) {
        index_build(g_index.count + 1);
        return;
    }
    index_put(node);
    g_index.head = g_run.statements.head;
    g_index.tail = node;
}

static void append_node(ConfigStatement* node)
{
    ConfigStatementList* list = &g_run.statements;
    const ConfigStatement* old_tail = list->head ? list->tail : nullptr;
    if (!list->head)
        list->head = node;
    else
        list->tail->next = node;
    list->tail = node;
    index_appended(node, old_tail);
}

ResultCode add_statement(const char* text)
{
    // The duplicate test looks at the text as handed in, not its stored form.
    if (already_stored(text))
        return RC_OK;
    ConfigStatement* node = static_cast<ConfigStatement*>(pool_alloc(sizeof(ConfigStatement)));
    if (!node) {
        reason_at(reading_line(), "no memory left for this statement");
        return RC_PROFILE_CONTENT;
    }
    node->next = nullptr;
    if (is_device_statement(text))
        node->text = qualify_device_path(text, g_run.target_dir);
    else
        node->text = pool_strdup(text);
    if (!node->text) {
        pool_free(node);
        reason_at(reading_line(), "no memory left for this statement");
        return RC_PROFILE_CONTENT;
    }
    append_node(node);
    record_statement_collected(node);
    return RC_OK;
}

bool is_device_statement(const char* text)
{
    static const char NAME[] = "DEVICE";
    char seen[7];
    int count = 0;
    for (const char* p = text; *p && count < 7; p++)
        if (!is_blank(*p))
            seen[count++] = *p;
    if (count < 7)
        return false;
    return text_equal_ci(std::string_view(seen, 6), std::string_view(NAME, 6)) && seen[6] == '=';
}

char* qualify_device_path(const char* text, const char* target_dir)
{
    const char* equals = text_find_byte(text, '=');
    if (!equals)
        return pool_strdup(text);
    std::string_view name(text, size_t(equals - text));
    const char* value = equals + 1;
    while (is_blank(*value))
        value++;
    size_t value_len = std::strlen(value);
    std::string_view target(target_dir);
    char drive = target.empty() ? '\0' : target[0];

    // Missing characters count as neither colon nor backslash, so the
    // tests never look past the value's NUL.
    bool drive_path = value_len >= 3 && value[1] == ':' && value[2] == '\\';
    bool root_path = !drive_path && value_len >= 1 && value[0] == '\\';

    // Name, equals sign, value and NUL, plus what the qualification adds.
    size_t size = name.size() + 1 + value_len + 1;
    if (root_path)
        size += 2;
    else if (!drive_path)
        size += target.size() + 1;
    char* stored = static_cast<char*>(pool_alloc(uint32_t(size)));
    if (!stored)
        return nullptr;

    char* out = stored;
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = '=';
    if (drive_path) {
        *out++ = drive;
        std::memcpy(out, value + 1, value_len - 1);
        out += value_len - 1;
    } else if (root_path) {
        *out++ = drive;
        *out++ = ':';
        std::memcpy(out, value, value_len);
        out += value_len;
    } else {
        std::memcpy(out, target.data(), target.size());
        out += target.size();
        if (target.empty() || target.back() != '\\')
            *out++ = '\\';
        std::memcpy(out, value, value_len);
        out += value_len;
    }
    *out = '\0';
    return stored;
}

// Whether the stored text names the installed file and does not point at it yet.
static bool names_installed_file(const char* stored, const char* installed_path,
                                 const char* installed_name)
{
    static const char PREFIX[] = "DEVICE=";
    if (!text_prefix_equal(stored, PREFIX, sizeof PREFIX - 1))
        return false;
    const char* last = text_find_last(stored, '\\');
    if (!last || !text_prefix_equal(last, installed_name, std::strlen(installed_name)))
        return false;
    const char* value = stored + sizeof PREFIX - 1;
    return !text_prefix_equal(value, installed_path, std::strlen(installed_path));
}

static char* retargeted_text(const char* stored, const char* installed_path)
{
    static const char PREFIX[] = "DEVICE=";
    const char* value = stored + sizeof PREFIX - 1;
    const char* params = text_find_byte(value, ' ');
    if (!params)
        params = value + std::strlen(value);
    size_t path_len = std::strlen(installed_path);
    size_t params_len = std::strlen(params);
    size_t size = sizeof PREFIX - 1 + path_len + params_len + 1;
    char* text = static_cast<char*>(pool_alloc(uint32_t(size)));
    if (!text)
        return nullptr;
    std::memcpy(text, PREFIX, sizeof PREFIX - 1);
    std::memcpy(text + sizeof PREFIX - 1, installed_path, path_len);
    std::memcpy(text + sizeof PREFIX - 1 + path_len, params, params_len + 1);
    return text;
}

void retarget_device_statements(const char* installed_path)
{
    const char* installed_name = text_find_last(installed_path, '\\');
    // A path without a backslash names no file we could match: leave the list alone.
    if (!installed_name)
        return;
    for (ConfigStatement* node = g_run.statements.head; node; node = node->next) {
        if (!names_installed_file(node->text, installed_path, installed_name))
            continue;
        char* text = retargeted_text(node->text, installed_path);
        // Without room for the new text the statement keeps its old one.
        if (!text)
            continue;
        pool_free(node->text);
        node->text = text;
        g_index.stale = true;        // the node sits where its old text hashed
    }
}

void upper_file_name(const char* path, size_t length, char* out, size_t capacity)
{
    size_t start = 0;
    for (size_t i = 0; i < length; i++)
        if (path[i] == '\\' || path[i] == ':')
            start = i + 1;
    size_t n = length - start < capacity - 1 ? length - start : capacity - 1;
    memcpy(out, path + start, n);
    out[n] = '\0';
    text_upper(out);
}

bool statement_driver_name(const char* text, const char* prefix, char* out, size_t capacity)
{
    size_t prefix_length = strlen(prefix);
    if (strncmp(text, prefix, prefix_length) != 0)
        return false;
    const char* value = text + prefix_length;
    upper_file_name(value, strcspn(value, " "), out, capacity);
    return true;
}
