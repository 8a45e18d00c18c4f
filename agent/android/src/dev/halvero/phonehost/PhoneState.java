package dev.halvero.phonehost;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.util.Properties;

/**
 * The simulated phone's folder and its state file. Every value is re-read when the
 * file changes, so a test or the virtual phone can turn the screen or press the power
 * button while agents run.
 */
public final class PhoneState {
    public static final String DIR_VARIABLE = "ORVANE_PHONE_DIR";
    public static final String SOCKETS_VARIABLE = "ORVANE_PHONE_SOCKETS";

    private static final Object LOCK = new Object();
    private static Properties cached = new Properties();
    private static FileTime cachedTime;
    private static long cachedSize = -1;
    private static Object cachedKey;
    private static long checkedAt;
    private static String dirValue;
    private static Path dirPath;
    /** The state file is looked at no more often than this; changes show within it. */
    private static final long RECHECK_NANOS = 20_000_000L;

    private PhoneState() {}

    /** The phone's folder: ORVANE_PHONE_DIR, or the system property orvane.phone.dir for in-process use. */
    public static Path dir() {
        String value = System.getProperty("orvane.phone.dir", System.getenv(DIR_VARIABLE));
        synchronized (LOCK) {
            if (dirPath != null && java.util.Objects.equals(value, dirValue)) {
                return dirPath;
            }
            Path dir = value != null && !value.isEmpty()
                    ? Paths.get(value)
                    : Paths.get(System.getProperty("java.io.tmpdir"), "orvane-phone");
            try {
                Files.createDirectories(dir);
            } catch (IOException ignored) {
                // The first write into the folder reports the real problem.
            }
            dirValue = value;
            dirPath = dir;
            return dir;
        }
    }

    public static Path socketDir() {
        String value = System.getenv(SOCKETS_VARIABLE);
        Path dir = value != null && !value.isEmpty() ? Paths.get(value) : dir().resolve("sockets");
        try {
            Files.createDirectories(dir);
        } catch (IOException ignored) {
            // bind() reports it.
        }
        return dir;
    }

    public static Path stateFile() { return dir().resolve("phone.properties"); }
    public static Path logFile() { return dir().resolve("logcat.txt"); }
    public static Path eventsFile() { return dir().resolve("events.txt"); }

    /** The current state; missing file or keys fall back to the defaults of the getters. */
    public static Properties snapshot() {
        Path file = stateFile();
        synchronized (LOCK) {
            long now = System.nanoTime();
            if (cachedKey != null && now - checkedAt < RECHECK_NANOS
                    && ((java.util.List<?>) cachedKey).get(0).equals(file.toString())) {
                return cached;
            }
            checkedAt = now;
            try {
                BasicFileAttributes attributes = Files.readAttributes(file, BasicFileAttributes.class);
                FileTime time = attributes.lastModifiedTime();
                long size = attributes.size();
                Object key = java.util.Arrays.asList(file.toString(), attributes.fileKey());
                if (!time.equals(cachedTime) || size != cachedSize || !java.util.Objects.equals(key, cachedKey)) {
                    Properties fresh = new Properties();
                    try (InputStream in = Files.newInputStream(file)) {
                        fresh.load(in);
                    }
                    cached = fresh;
                    cachedTime = time;
                    cachedSize = size;
                    cachedKey = key;
                }
            } catch (IOException e) {
                cached = new Properties();
                cachedTime = null;
                cachedSize = -1;
                cachedKey = null;
            }
            return cached;
        }
    }

    public static String text(String key, String fallback) {
        String value = snapshot().getProperty(key);
        return value == null ? fallback : value.trim();
    }

    public static int integer(String key, int fallback) {
        try {
            return Integer.parseInt(text(key, Integer.toString(fallback)));
        } catch (NumberFormatException e) {
            return fallback;
        }
    }

    public static boolean flag(String key, boolean fallback) {
        return Boolean.parseBoolean(text(key, Boolean.toString(fallback)));
    }

    public static int sdk() { return integer("sdk", 35); }

    /** The resource that marks this release's framework archive, inside the system image. */
    public static final String SYSTEM_IMAGE_MARKER = "orvane-system-image.properties";

    /**
     * The host file standing for a path on the phone: /system/... is the system image of
     * the release this process runs (the folder whose framework/framework.jar is on the
     * class path), everything else lies under the phone's fs folder. Null when this
     * process runs without a system image.
     */
    public static Path phoneFile(String phonePath) {
        String relative = phonePath.replaceFirst("^/+", "");
        if (relative.equals("system") || relative.startsWith("system/")) {
            Path image = systemImage();
            return image == null ? null : image.resolve(relative.substring("system".length()).replaceFirst("^/+", ""));
        }
        return dir().resolve("fs").resolve(relative);
    }

    static Path systemImage() {
        java.net.URL marker = ClassLoader.getSystemResource(SYSTEM_IMAGE_MARKER);
        if (marker == null) {
            return null;
        }
        String url = marker.toString();
        int end = url.indexOf("!/");
        if (!url.startsWith("jar:file:") || end < 0) {
            return null;
        }
        Path archive = Paths.get(java.net.URI.create(url.substring("jar:".length(), end)));
        return archive.getParent() == null ? null : archive.getParent().getParent();
    }

    /** Logical display size after rotation: {width, height}. */
    public static int[] displaySize() {
        int width = integer("display.width", 1080);
        int height = integer("display.height", 2340);
        int rotation = integer("display.rotation", 0) & 3;
        return rotation % 2 == 1 ? new int[] {height, width} : new int[] {width, height};
    }

    public static int displayState() { return integer("display.state", 2); }
}
