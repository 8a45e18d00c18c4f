package dev.halvero.phonehost;

import java.util.Locale;

/**
 * Writes system-log lines exactly as `logcat -v epoch` shows them, so the virtual phone
 * can serve the file line by line:
 * "{seconds, right-aligned in 19}.{millis} {pid:5} {tid:5} {priority letter} {tag}: {message}".
 * A message of several lines becomes several log lines with the same prefix.
 */
public final class PhoneLog {
    private static final String LETTERS = "??VDIWEF";

    private PhoneLog() {}

    public static int write(int priority, String tag, String msg) {
        long now = System.currentTimeMillis();
        long pid = ProcessHandle.current().pid();
        long tid = Thread.currentThread().getId();
        char letter = priority >= 2 && priority <= 7 ? LETTERS.charAt(priority) : 'I';
        String prefix = String.format(Locale.ROOT, "%19d.%03d %5d %5d %c %-8s: ",
                now / 1000, now % 1000, pid, tid, letter, tag);
        StringBuilder lines = new StringBuilder();
        String body = msg == null ? "null" : msg;
        for (String part : body.split("\n", -1)) {
            if (part.isEmpty() && lines.length() > 0) {
                continue;
            }
            lines.append(prefix).append(part).append('\n');
        }
        EventLog.appendLine(PhoneState.logFile().toString(), lines.toString());
        return body.length();
    }
}
