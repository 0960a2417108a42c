/*
 * Builds the JSON tool descriptions the MCP server advertises, as four fixed arrays: core tools,
 * destructive tools, agent tools and agent destructive tools. Each entry comes from catalogueTool,
 * which wraps a name, a description and a list of (property, schema) pairs into an object whose
 * "inputSchema" is a JSON Schema of type object with "properties" and "required". Small helpers
 * make the recurring property schemas (VM, username, snapshot, pixel coordinate, bounded integer).
 * Each public accessor builds its array once in a function-local static and hands out a reference,
 * so the catalogue never changes after first use.
 */
#include "services/automation/MCPToolCatalogue.h"

#include <QStringList>

#include <utility>
#include <vector>

namespace halvane::MCPToolCatalogue {

namespace {

using CatalogueProperty = std::pair<QString, JsonObject>;

// The smallest property schema, {"type": type, "description": description}; every other property
// helper here starts from it. The type is a Latin-1 C string such as "string" or "boolean".
JsonObject catalogueTyped(const char *type, const QString &description)
{
    return {{QStringLiteral("type"), QString::fromLatin1(type)},
            {QStringLiteral("description"), description}};
}

// Takes the property by value and returns the changed copy, so calls nest inside a tool
// definition; an existing key is overwritten. For example catalogueWith(catalogueTyped("string",
// d), "enum", [...]) yields {type, description, enum}.
JsonObject catalogueWith(JsonObject property, const char *key, JsonValue value)
{
    property[QString::fromLatin1(key)] = std::move(value);
    return property;
}

// Keeps the list order; an empty list gives an empty array, which is what catalogueTool writes as
// "required" for tools with no required arguments.
JsonArray catalogueStrings(const QStringList &values)
{
    JsonArray array;
    for (const QString &value : values)
        array.emplace_back(value);
    return array;
}

// The pairs become the "properties" object keyed by name; a name given twice keeps the later
// schema because assignment overwrites. The required names are not checked against the properties.
// For list_vms, empty properties and required give inputSchema
// {"type":"object","properties":{},"required":[]}.
JsonObject catalogueTool(const char *name, const QString &description,
                         const std::vector<CatalogueProperty> &properties,
                         const QStringList &required)
{
    JsonObject propertyObject;
    for (const auto &[key, schema] : properties)
        propertyObject[key] = schema;
    JsonObject schema{{QStringLiteral("type"), QStringLiteral("object")},
                      {QStringLiteral("properties"), std::move(propertyObject)},
                      {QStringLiteral("required"), catalogueStrings(required)}};
    return {{QStringLiteral("name"), QString::fromLatin1(name)},
            {QStringLiteral("description"), description},
            {QStringLiteral("inputSchema"), std::move(schema)}};
}

// The default description fits most tools; clone_vm and delete_vm pass their own text to say which
// VM is meant.
CatalogueProperty catalogueVM(const QString &text = QStringLiteral("VM name or UUID"))
{
    return {QStringLiteral("vm"), vmArgument(text)};
}

// Uses the one shared username schema, so every tool with a username argument carries the same
// wording.
CatalogueProperty catalogueUsername()
{
    return {QStringLiteral("username"), usernameArgument()};
}

// Shared by restore_snapshot and delete_snapshot, both of which require it alongside vm.
CatalogueProperty catalogueSnapshotName()
{
    return {QStringLiteral("snapshot"), catalogueTyped("string", QStringLiteral("Snapshot name or UUID"))};
}

// Descriptions are decoded as UTF-8 because some hold non-ASCII text, such as the arrows in the
// stop_vm text; tool names go through fromLatin1 instead.
QString catalogueText(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Tools offered without the destructive-tools switch: lifecycle, status, snapshot listing and
// taking, shell and screenshot. The array keeps the order of these calls.
JsonArray buildCoreTools()
{
    JsonArray tools;
    // No arguments at all, so both the property list and the required list are empty.
    tools.emplace_back(catalogueTool(
        "list_vms",
        catalogueText("List all virtual machines with their OS type, status, CPU, and memory."), {}, {}));
    tools.emplace_back(catalogueTool("start_vm",
                                     catalogueText("Start a stopped virtual machine; a suspended one resumes where it "
                                                   "left off. When its saved state cannot be used, it starts afresh "
                                                   "and the result's notice says why."),
                                     {catalogueVM()}, {QStringLiteral("vm")}));
    // Only vm is required; force is optional, and its description tells clients that force=true
    // also needs the destructive-tools switch.
    tools.emplace_back(catalogueTool(
        "stop_vm",
        catalogueText(
            "Stop a running virtual machine. A graceful stop that the guest ignores for 30 seconds "
            "becomes a forced one; the result's forced field says which happened. To keep a Linux "
            "VM's running state instead, use suspend_vm. Set force=true only if a graceful stop fails; force=true is refused unless the user has "
            "allowed destructive tools in File \u2192 Settings \u2192 Automation."),
        {catalogueVM(),
         {QStringLiteral("force"),
          catalogueTyped("boolean", catalogueText("Force stop (like pulling the power). Default false. "
                                                  "Needs the destructive-tools switch."))}},
        {QStringLiteral("vm")}));
    tools.emplace_back(catalogueTool(
        "restart_vm",
        catalogueText("Restart a running virtual machine. The result's forced field is true when the "
                      "guest ignored the shutdown request and was powered off instead."),
        {catalogueVM()}, {QStringLiteral("vm")}));
    // Takes only vm; the limits on which VMs can be suspended live only in the description text,
    // not in the schema.
    tools.emplace_back(catalogueTool(
        "suspend_vm",
        catalogueText(
            "Suspend a running or paused VM to disk: its memory is saved into the VM bundle and the "
            "VM powers off. The next start_vm resumes exactly where it left off; until then list_vms "
            "and get_vm_status report the VM as stopped with \"suspended\": true. Only Linux VMs can be "
            "suspended, and only while QEMU can save their run: a shared folder or a USB device attached "
            "prevents it, and the refusal says which. Windows VMs cannot be suspended. Suspending and "
            "resuming need this computer to be unlocked; otherwise use stop_vm."),
        {catalogueVM()}, {QStringLiteral("vm")}));
    tools.emplace_back(catalogueTool(
        "get_vm_status",
        catalogueText("Get a VM's current status, IP address, display resolution, and network mode."),
        {catalogueVM()}, {QStringLiteral("vm")}));
    tools.emplace_back(catalogueTool(
        "get_vm_ip", catalogueText("Get a running VM's guest IP address, e.g. to reach it over SSH."),
        {catalogueVM()}, {QStringLiteral("vm")}));
    // Listing is here while restoring and deleting are in the destructive sets.
    tools.emplace_back(catalogueTool("list_snapshots",
                                     catalogueText("List the snapshots of a virtual machine."),
                                     {catalogueVM()}, {QStringLiteral("vm")}));
    // vm and name are both required, matching performSnapshotTool, which throws "Missing required
    // argument: name" when the name is absent or empty; include_memory is optional.
    tools.emplace_back(catalogueTool(
        "take_snapshot",
        catalogueText(
            "Take a disk-only snapshot of a virtual machine. On a running VM the snapshot is "
            "crash-consistent (as if the power had been cut, no memory captured) unless "
            "include_memory is true and the guest supports it; the VM keeps running either way, and "
            "restoring requires the VM to be stopped."),
        {catalogueVM(),
         {QStringLiteral("name"), catalogueTyped("string", catalogueText("Name for the new snapshot"))},
         {QStringLiteral("include_memory"),
          catalogueTyped("boolean",
                         catalogueText("Also save the running VM's memory so a restore resumes exactly "
                                       "where it was. Only Linux VMs can, while this computer is unlocked "
                                       "and QEMU can save their run (a shared folder or a USB device "
                                       "attached prevents it, and the refusal says which); Windows VMs "
                                       "never can. The VM freezes while memory is written, about half a "
                                       "minute for 4 GB and longer for more, and the snapshot is about as "
                                       "large as its memory. Default false."))}},
        {QStringLiteral("vm"), QStringLiteral("name")}));
    // Only vm and command are required. The env property sets additionalProperties to a string
    // schema, so each variable's value must be a string while the names stay free in the schema.
    tools.emplace_back(catalogueTool(
        "exec_shell",
        catalogueText(
            "Run a shell command inside a running guest and return exit code, stdout, and stderr. "
            "Linux guests with the Halvane guest agent installed use a direct channel that needs no "
            "network address and no SSH; otherwise this falls back to SSH, which requires SSH "
            "credentials configured for the VM in Halvane. Windows guests are reached over SSH on a "
            "loopback-only forwarded port, which requires OpenSSH Server added inside Windows with "
            "Configure-Halvane-SSH run there once, and an SSH username made of plain ASCII (OpenSSH refuses account names "
            "containing quotes, spaces or shell metacharacters, which Windows itself allows)."),
        {catalogueVM(),
         {QStringLiteral("command"),
          catalogueTyped("string",
                         catalogueText("Shell command to run in the guest. Linux: run by the "
                                       "user's login shell. Windows: run by cmd.exe and must be a "
                                       "single line."))},
         catalogueUsername(),
         {QStringLiteral("timeout"),
          catalogueTyped("number",
                         catalogueText("Timeout in seconds (default 60, max 600). On a timeout the "
                                       "command is also stopped inside Linux guests. Ignored "
                                       "when background is true."))},
         {QStringLiteral("cwd"),
          catalogueTyped("string", catalogueText("Directory to run the command in. If it does not "
                                                 "exist, the command does not run."))},
         {QStringLiteral("env"),
          catalogueWith(
              catalogueTyped("object",
                             catalogueText("Environment variables for the command. Names: letters, "
                                           "digits and underscores. On Windows, values cannot contain "
                                           "double quotes or percent signs, and %NAME% written in the "
                                           "same command still expands to the old value (programs the "
                                           "command starts do see the new one).")),
              "additionalProperties", JsonObject{{QStringLiteral("type"), QStringLiteral("string")}})},
         {QStringLiteral("background"),
          catalogueTyped("boolean",
                         catalogueText("Start the command in the background and return a task id at "
                                       "once, instead of waiting for it. Read its output with "
                                       "get_task_output and stop it with cancel_task. Use this for "
                                       "anything that may take longer than a few minutes."))}},
        {QStringLiteral("vm"), QStringLiteral("command")}));
    // Only vm is required; username applies to the SSH path the description names.
    tools.emplace_back(catalogueTool(
        "screenshot",
        catalogueText(
            "Capture a screenshot of a running guest's desktop and return it as a PNG image. Windows "
            "guests are captured on the host side and need nothing installed in the guest, no network "
            "address and no display window open. Linux guests are captured from inside: with the "
            "Halvane guest agent through a direct channel that needs no display server at all (the "
            "agent reads the kernel framebuffer); otherwise over SSH, where the guest needs a "
            "graphical session and a capture tool (grim on Wayland, scrot or import on X11)."),
        {catalogueVM(), catalogueUsername()}, {QStringLiteral("vm")}));
    return tools;
}

// The set whose tools restore, clone, delete or create VMs. Kept apart from the core set;
// restore_snapshot's handler calls requireDestructiveTools before it looks anything up.
JsonArray buildDestructiveTools()
{
    JsonArray tools;
    tools.emplace_back(catalogueTool(
        "restore_snapshot",
        catalogueText("Restore a stopped virtual machine to a previous snapshot. Everything written to "
                      "the disk since that snapshot is discarded."),
        {catalogueVM(), catalogueSnapshotName()}, {QStringLiteral("vm"), QStringLiteral("snapshot")}));
    // Only vm is required. network is limited by an enum to "inherit" and "isolated"; ttlMinutes
    // is a plain number, with its default and maximum stated only in the description.
    tools.emplace_back(catalogueTool(
        "clone_vm",
        catalogueText(
            "Clone a stopped VM into a disposable sandbox and return the new VM's name. The clone is "
            "copy-on-write, so it is near-instant and costs almost no disk until the guest writes. The "
            "sandbox is marked disposable: delete_vm can remove it, and Halvane reclaims it "
            "automatically once it expires and is stopped. This is the right way to get a clean, "
            "ready-to-use environment for an agent to work in."),
        {catalogueVM(catalogueText("Name or UUID of the VM to clone. It must be stopped.")),
         {QStringLiteral("ttlMinutes"),
          catalogueTyped("number",
                         catalogueText("How long the sandbox should live before Halvane may reclaim "
                                       "it, in minutes. Default 1440 (one day), maximum 10080 (one "
                                       "week). Reclaiming only happens while the sandbox is stopped."))},
         {QStringLiteral("network"),
          catalogueWith(
              catalogueTyped(
                  "string",
                  catalogueText(
                      "\"inherit\" (default) keeps the source VM's network. \"isolated\" cuts the "
                      "sandbox off from the internet and the local network, for untrusted work; the "
                      "source VM is not affected. An isolated Linux sandbox has no network interface at "
                      "all, so exec_shell, screenshot, upload_file and download_file work only through the "
                      "Halvane guest agent there; an isolated Windows sandbox keeps its host-only SSH.")),
              "enum", catalogueStrings({QStringLiteral("inherit"), QStringLiteral("isolated")}))}},
        {QStringLiteral("vm")}));
    // The VM description is replaced so clients read that the argument names the sandbox to
    // delete.
    tools.emplace_back(catalogueTool(
        "delete_vm",
        catalogueText("Delete a disposable sandbox created by clone_vm and move it to the Trash. "
                      "Refuses to touch regular VMs."),
        {catalogueVM(catalogueText("Name or UUID of the sandbox to delete"))}, {QStringLiteral("vm")}));
    // The one tool here without a vm argument; name and os are required, os is limited to linux or
    // windows, and the three sizes are plain numbers with no bounds in the schema.
    tools.emplace_back(catalogueTool(
        "create_vm",
        catalogueText(
            "Create a new, EMPTY Linux or Windows virtual machine. The result has no operating system "
            "on it, and installing one is an interactive process that cannot be driven through MCP. "
            "If you want an environment to work in, use clone_vm on a VM that already has an OS "
            "installed instead."),
        {{QStringLiteral("name"), catalogueTyped("string", catalogueText("Name for the new VM"))},
         {QStringLiteral("os"),
          catalogueWith(catalogueTyped("string", catalogueText("Guest OS: linux or windows")), "enum",
                        catalogueStrings({QStringLiteral("linux"), QStringLiteral("windows")}))},
         {QStringLiteral("cpuCount"), catalogueTyped("number", catalogueText("Virtual CPU count"))},
         {QStringLiteral("memoryMB"), catalogueTyped("number", catalogueText("Memory in MB"))},
         {QStringLiteral("diskSizeGB"), catalogueTyped("number", catalogueText("Disk size in GB"))}},
        {QStringLiteral("name"), QStringLiteral("os")}));
    return tools;
}

// An integer schema with inclusive JSON Schema bounds. For mouse_click's count, (1, 3) gives
// {"type":"integer","description":...,"minimum":1,"maximum":3}.
JsonObject catalogueBounded(const QString &description, qint64 minimum, qint64 maximum)
{
    JsonObject property = catalogueTyped("integer", description);
    property[QStringLiteral("minimum")] = minimum;
    property[QStringLiteral("maximum")] = maximum;
    return property;
}

// The shared properties are built once here and copied into several tools: x and y into
// mouse_click, mouse_move and scroll, transferTimeout into upload_file and download_file, taskID
// into get_task_output and cancel_task.
JsonArray buildAgentTools()
{
    const CatalogueProperty x{QStringLiteral("x"), pixel(catalogueText("Horizontal position in screenshot pixels"))};
    const CatalogueProperty y{QStringLiteral("y"), pixel(catalogueText("Vertical position in screenshot pixels"))};
    const CatalogueProperty transferTimeout{
        QStringLiteral("timeout"),
        catalogueTyped("number", catalogueText("Timeout in seconds (default 120, max 600)."))};
    const CatalogueProperty taskID{QStringLiteral("task_id"),
                                   catalogueTyped("string", catalogueText("The taskId exec_shell returned."))};

    JsonArray tools;
    // Only vm and path are required; content and content_base64 are both optional, and the schema
    // does not say that one of them must be given.
    tools.emplace_back(catalogueTool(
        "upload_file",
        catalogueText(
            "Write a file into a running guest, replacing it if it exists. Pass the content in the "
            "call, either as text or base64; at most 16 MB. Uses the same channels as exec_shell (the "
            "Halvane guest agent on Linux, otherwise SSH with the VM's credentials; the guest's SSH "
            "server needs SFTP). There is no host-path argument: read the file on the host yourself "
            "and pass its content."),
        {catalogueVM(),
         {QStringLiteral("path"),
          catalogueTyped("string",
                         catalogueText("Destination path in the guest, e.g. /home/me/app.py or "
                                       "C:\\Users\\me\\Desktop\\notes.txt. Relative paths are relative "
                                       "to the user's home. The directory must exist."))},
         {QStringLiteral("content"),
          catalogueTyped("string", catalogueText("File content as text (written as UTF-8)."))},
         {QStringLiteral("content_base64"),
          catalogueTyped("string", catalogueText("File content as base64, for binary files."))},
         catalogueUsername(), transferTimeout},
        {QStringLiteral("vm"), QStringLiteral("path")}));
    tools.emplace_back(catalogueTool(
        "download_file",
        catalogueText("Read a file from a running guest and return its content as base64 (or as text "
                      "with as_text). Files over 16 MB are refused. Same channels as upload_file."),
        {catalogueVM(),
         {QStringLiteral("path"), catalogueTyped("string", catalogueText("Path of the file in the guest."))},
         {QStringLiteral("as_text"),
          catalogueTyped("boolean",
                         catalogueText("Return the content as UTF-8 text in content instead of base64 "
                                       "in contentBase64. Fails if the file is not UTF-8."))},
         catalogueUsername(), transferTimeout},
        {QStringLiteral("vm"), QStringLiteral("path")}));
    // Only vm is required; keys is an array whose items must be strings, and text and keys are
    // both optional in the schema.
    tools.emplace_back(catalogueTool(
        "send_keys",
        catalogueText(
            "Type text or press key combinations in a running Windows VM, as if on its keyboard (works "
            "on the sign-in screen and UAC prompts too). Pass text OR keys. Keys are sent by position "
            "on a US keyboard: with another keyboard layout in the guest, typed characters follow that "
            "layout. Only characters on a US keyboard can be typed. If the guest has a CJK input method "
            "active, send Shift first (or switch the IME to English) so typed text does not go into the "
            "candidate window. Not available for Linux VMs: drive those with exec_shell."),
        {catalogueVM(),
         {QStringLiteral("text"),
          catalogueTyped("string", catalogueText("Characters to type. Newlines press Enter, tabs press Tab."))},
         {QStringLiteral("keys"),
          catalogueWith(
              catalogueTyped(
                  "array",
                  catalogueText(
                      "Key combinations pressed in order, e.g. [\"ctrl+alt+delete\"], [\"win+r\"], "
                      "[\"ctrl+shift+esc\"], [\"enter\"]. Modifiers: ctrl, alt, shift, win. Keys: a "
                      "single character, or enter, tab, esc, backspace, delete, insert, home, end, "
                      "pageup, pagedown, up, down, left, right, space, f1-f12.")),
              "items", JsonObject{{QStringLiteral("type"), QStringLiteral("string")}})}},
        {QStringLiteral("vm")}));
    // vm, x and y are required; button is an optional enum of left, right or middle, and count is
    // bounded to 1 to 3.
    tools.emplace_back(catalogueTool(
        "mouse_click",
        catalogueText("Click at a point on a running Windows VM's screen. Coordinates are pixels of the "
                      "image screenshot returns (0,0 is the top left). Not available for Linux VMs: "
                      "drive those with exec_shell."),
        {catalogueVM(), x, y,
         {QStringLiteral("button"),
          catalogueWith(catalogueTyped("string", catalogueText("Default left.")), "enum",
                        catalogueStrings({QStringLiteral("left"), QStringLiteral("right"),
                                          QStringLiteral("middle")}))},
         {QStringLiteral("count"),
          catalogueBounded(catalogueText("1 for a click (default), 2 for a double click."), 1, 3)}},
        {QStringLiteral("vm"), QStringLiteral("x"), QStringLiteral("y")}));
    tools.emplace_back(catalogueTool(
        "mouse_move",
        catalogueText("Move the pointer of a running Windows VM without clicking, e.g. to show a "
                      "tooltip. Coordinates are screenshot pixels. Not available for Linux VMs: drive "
                      "those with exec_shell."),
        {catalogueVM(), x, y}, {QStringLiteral("vm"), QStringLiteral("x"), QStringLiteral("y")}));
    tools.emplace_back(catalogueTool(
        "mouse_drag",
        catalogueText("Press the left button at one point of a running Windows VM's screen, move to "
                      "another and release it (drag and drop, selecting text, moving windows). "
                      "Coordinates are screenshot pixels. Not available for Linux VMs: drive those with "
                      "exec_shell."),
        {catalogueVM(),
         {QStringLiteral("from_x"), pixel(catalogueText("Start, horizontal"))},
         {QStringLiteral("from_y"), pixel(catalogueText("Start, vertical"))},
         {QStringLiteral("to_x"), pixel(catalogueText("End, horizontal"))},
         {QStringLiteral("to_y"), pixel(catalogueText("End, vertical"))}},
        {QStringLiteral("vm"), QStringLiteral("from_x"), QStringLiteral("from_y"), QStringLiteral("to_x"),
         QStringLiteral("to_y")}));
    // The direction schema is written out inline and, unlike the other properties, has no
    // description; amount is bounded to 1 to 50 wheel steps.
    tools.emplace_back(catalogueTool(
        "scroll",
        catalogueText("Turn the mouse wheel over a point of a running Windows VM's screen. Coordinates "
                      "are screenshot pixels. Not available for Linux VMs: drive those with exec_shell."),
        {catalogueVM(), x, y,
         {QStringLiteral("direction"),
          JsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                     {QStringLiteral("enum"),
                      catalogueStrings({QStringLiteral("up"), QStringLiteral("down"),
                                        QStringLiteral("left"), QStringLiteral("right")})}}},
         {QStringLiteral("amount"), catalogueBounded(catalogueText("Wheel steps (default 3)."), 1, 50)}},
        {QStringLiteral("vm"), QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("direction")}));
    // until is an optional enum of ready or running; the timeout's default and maximum appear only
    // in the description.
    tools.emplace_back(catalogueTool(
        "wait_for_vm",
        catalogueText(
            "Wait until a VM that is starting or running is ready: by default until a command can run "
            "in it (over the Halvane guest agent or SSH, as exec_shell would), or with until=running "
            "only until it is running. Call this after start_vm instead of retrying exec_shell. Fails "
            "at once if the VM is stopped, or if it can never become reachable (no SSH configured, "
            "changed host key)."),
        {catalogueVM(),
         {QStringLiteral("until"),
          catalogueWith(catalogueTyped("string", catalogueText("Default ready.")), "enum",
                        catalogueStrings({QStringLiteral("ready"), QStringLiteral("running")}))},
         {QStringLiteral("timeout"),
          catalogueTyped("number", catalogueText("Seconds to wait (default 120, max 600)."))},
         catalogueUsername()},
        {QStringLiteral("vm")}));
    // The only required argument is task_id; wait_seconds is a plain number whose limits are
    // stated in the description.
    tools.emplace_back(catalogueTool(
        "get_task_output",
        catalogueText(
            "Read what a background task started with exec_shell background=true has written since "
            "the last call, and whether it is still running (status running, exited with exitCode, "
            "cancelled, or lost). When more is true, call again right away. Task ids are only "
            "remembered while Halvane is running."),
        {taskID,
         {QStringLiteral("wait_seconds"),
          catalogueTyped("number",
                         catalogueText("If there is no new output yet and the task is still running, "
                                       "wait up to this many seconds for some (default 0, max 30)."))}},
        {QStringLiteral("task_id")}));
    tools.emplace_back(catalogueTool(
        "cancel_task",
        catalogueText("Stop a background task inside the guest, together with the processes it started."),
        {taskID}, {QStringLiteral("task_id")}));
    // Listed in the agent set, yet its handler, resetHostKey, refuses to run unless the
    // destructive-tools switch is on.
    tools.emplace_back(catalogueTool(
        "reset_ssh_host_key",
        catalogueText(
            "Forget the SSH host key Halvane remembered for a VM. Halvane trusts a guest's host key "
            "the first time it connects and refuses to connect if it later changes; after reinstalling "
            "the guest or its SSH server that refusal is expected, and this clears it. Only do this "
            "when you know why the key changed."),
        {catalogueVM()}, {QStringLiteral("vm")}));
    return tools;
}

// The agent set's one destructive tool; its handler, deleteSnapshot, checks the destructive-tools
// switch before resolving the VM.
JsonArray buildAgentDestructiveTools()
{
    JsonArray tools;
    tools.emplace_back(catalogueTool("delete_snapshot",
                                     catalogueText("Delete a snapshot of a VM. This cannot be undone."),
                                     {catalogueVM(), catalogueSnapshotName()},
                                     {QStringLiteral("vm"), QStringLiteral("snapshot")}));
    return tools;
}

} // namespace

// Public form of the VM argument: a plain string schema with the given description, which
// catalogueVM pairs with the "vm" key.
JsonObject vmArgument(const QString &description)
{
    return catalogueTyped("string", description);
}

// An integer with a minimum of 0 and no maximum. For example pixel("Start, horizontal") gives
// {"type":"integer","description":"Start, horizontal","minimum":0}.
JsonObject pixel(const QString &description)
{
    JsonObject property = catalogueTyped("integer", description);
    property[QStringLiteral("minimum")] = 0;
    return property;
}

// Built on the first call and returned by reference from then on; catalogueUsername copies it into
// each tool that uses it.
const JsonObject &usernameArgument()
{
    static const JsonObject property = catalogueTyped(
        "string", QStringLiteral("SSH username. Defaults to the VM's configured username."));
    return property;
}

// Function-local statics: C++ guarantees a one-time, thread-safe construction.
const JsonArray &toolDefinitions()
{
    // The core array is built by buildCoreTools on the first call only, and the returned reference
    // stays valid for the rest of the program.
    static const JsonArray tools = buildCoreTools();
    return tools;
}

const JsonArray &destructiveToolDefinitions()
{
    // Same one-time build for the destructive set.
    static const JsonArray tools = buildDestructiveTools();
    return tools;
}

const JsonArray &agentToolDefinitions()
{
    // Same one-time build for the agent set, including its shared pixel and timeout properties.
    static const JsonArray tools = buildAgentTools();
    return tools;
}

const JsonArray &agentDestructiveToolDefinitions()
{
    // Same one-time build for the single-entry agent destructive set.
    static const JsonArray tools = buildAgentDestructiveTools();
    return tools;
}

} // namespace halvane::MCPToolCatalogue
