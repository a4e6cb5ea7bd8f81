// The MSI's custom actions for the scheduled task. Windows Installer calls them
// deferred and without impersonation, so they run as SYSTEM inside the installation's
// transaction; each reads the paths it needs from its CustomActionData, set by the
// MSI as "schtasks.exe|task definition|exe".
//
// The task's definition is installed beside the exe with the default folder in its
// <Command>; registering writes the folder the exe was really installed in into it,
// quoted (the path has blanks, and unquoted its first word could name another
// program), and hands it to schtasks. The definition stays there afterwards: it is
// what was registered.
var TASK_NAME = "\\Kestrine\\Zelvo Updater";
var SUCCESS = 1, FAILURE = 3;  // IDOK, IDABORT

function paths() {
  var parts = Session.Property("CustomActionData").split("|");
  return { schtasks: parts[0], definition: parts[1], exe: parts[2] };
}

// Into the installation's log (msiexec /l*v), the only place anyone will look.
function say(text) {
  var record = Session.Installer.CreateRecord(1);
  record.StringData(0) = "[1]";
  record.StringData(1) = "Zelvo Updater task: " + text;
  Session.Message(0x04000000, record);  // INSTALLMESSAGE_INFO
}

function run(program, args) {
  var shell = new ActiveXObject("WScript.Shell");
  return shell.Run("\"" + program + "\" " + args, 0, true);
}

function escapeXml(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

// Unicode, as schtasks reads a definition of any path; the declaration says so.
function writeDefinition(p) {
  var files = new ActiveXObject("Scripting.FileSystemObject");
  var input = files.OpenTextFile(p.definition, 1, false, 0);
  var text = input.ReadAll();
  input.Close();
  var command = "<Command>\"" + escapeXml(p.exe) + "\"</Command>";
  var written = text.replace(/<Command>[^<]*<\/Command>/, command)
                    .replace(/encoding="UTF-8"/, "encoding=\"UTF-16\"");
  if (written.indexOf(command) < 0) {
    say("no <Command> in " + p.definition);
    return false;
  }
  var output = files.CreateTextFile(p.definition, true, true);
  output.Write(written);
  output.Close();
  return true;
}

// Installing, repairing, and undoing a removal that failed: /F replaces a task of
// the same name, so that there is only ever one.
function register() {
  var p = paths();
  if (!writeDefinition(p)) return FAILURE;
  var code = run(p.schtasks, "/Create /F /TN \"" + TASK_NAME + "\" /XML \"" + p.definition + "\"");
  say("schtasks /Create for " + p.exe + " exited " + code);
  return code == 0 ? SUCCESS : FAILURE;
}

// Removing, and undoing an installation that failed. A task that an administrator
// deleted already must not stop the removal; it only says so in the log.
function unregister() {
  var p = paths();
  var code = run(p.schtasks, "/Delete /F /TN \"" + TASK_NAME + "\"");
  say("schtasks /Delete exited " + code);
  return SUCCESS;
}
