package dev.halvero.phonehost;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

/**
 * The phone's clipboard (ClipboardService): plain text, kept in the phone's folder as
 * clipboard.txt so every process of the phone sees the same one. As on the phone, the
 * caller's package must belong to its user (the shell's is com.android.shell), a read
 * from the background needs READ_CLIPBOARD_IN_BACKGROUND (the shell's package holds it),
 * and while the phone is locked (state key "locked") every read answers no clip, on
 * releases 13 to 16 alike (getPrimaryClip's isDeviceLocked check).
 */
public final class ClipboardService {
    private ClipboardService() {}

    public static Path file() { return PhoneState.dir().resolve("clipboard.txt"); }

    private static void checkPackage(String callingPackage) {
        if (!"com.android.shell".equals(callingPackage)) {
            throw new SecurityException("Package " + callingPackage + " does not belong to 2000");
        }
    }

    public static synchronized void set(String callingPackage, CharSequence text) {
        checkPackage(callingPackage);
        Path file = file();
        try {
            Files.createDirectories(file.getParent());
            Path next = file.resolveSibling("clipboard.txt.new");
            Files.write(next, String.valueOf(text).getBytes(StandardCharsets.UTF_8));
            Files.move(next, file, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
        } catch (IOException e) {
            throw new IllegalStateException("clipboard not stored: " + e.getMessage(), e);
        }
        PhoneLog.write(4, "ClipboardService", "setPrimaryClip package=" + callingPackage + " chars="
                + String.valueOf(text).length());
    }

    public static synchronized void clear(String callingPackage) {
        checkPackage(callingPackage);
        try {
            Files.deleteIfExists(file());
        } catch (IOException e) {
            throw new IllegalStateException("clipboard not cleared: " + e.getMessage(), e);
        }
    }

    /** What the app in focus reads, which needs no permission. */
    public static synchronized String readAsFocusedApp() {
        try {
            Path file = file();
            return Files.isRegularFile(file) ? new String(Files.readAllBytes(file), StandardCharsets.UTF_8) : null;
        } catch (IOException e) {
            return null;
        }
    }

    /** The text on the clipboard, or null when there is none or the caller may not read it. */
    public static synchronized String get(String callingPackage) {
        checkPackage(callingPackage);
        if (!ShellPermissions.holds(ShellPermissions.READ_CLIPBOARD_IN_BACKGROUND)) {
            PhoneLog.write(6, "ClipboardService", "Denying clipboard access to " + callingPackage
                    + ", application is not in focus nor is it a system service for user 0");
            return null;
        }
        if (PhoneState.flag("locked", false)) {
            return null;
        }
        return readAsFocusedApp();
    }
}
