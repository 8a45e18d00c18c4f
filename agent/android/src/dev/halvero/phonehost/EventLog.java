package dev.halvero.phonehost;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Map;

/** The phone's record of injected input and panel power changes, one line per event. */
public final class EventLog {
    private EventLog() {}

    public static void append(String event) {
        String line = System.currentTimeMillis() + " " + event + "\n";
        appendLine(PhoneState.eventsFile().toString(), line);
    }

    private static final Map<String, FileOutputStream> OPEN = new HashMap<>();

    /**
     * One write per line in append mode, so lines of several processes never mix. The
     * file stays open for the life of the process: injection is on the input path.
     */
    static synchronized void appendLine(String path, String line) {
        try {
            FileOutputStream out = OPEN.get(path);
            if (out == null) {
                out = new FileOutputStream(path, true);
                OPEN.put(path, out);
            }
            out.write(line.getBytes(StandardCharsets.UTF_8));
        } catch (IOException e) {
            System.err.println("phone host: cannot write " + path + ": " + e.getMessage());
        }
    }
}
