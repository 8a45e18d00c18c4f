package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import dev.halvero.phonehost.ScreenRenderer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The simulated screen shows what was injected and goes black with the panel. */
class ScreenRendererTest {
    static final int W = 216;
    static final int H = 468;
    Path dir;

    @BeforeEach
    void phone() throws Exception {
        dir = Files.createTempDirectory("orvscreen");
        System.setProperty("orvane.phone.dir", dir.toString());
    }

    @AfterEach
    void done() throws Exception {
        System.clearProperty("orvane.phone.dir");
        try (var walk = Files.walk(dir)) {
            walk.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }

    private void event(String line) throws Exception {
        Files.writeString(dir.resolve("events.txt"), System.currentTimeMillis() + " " + line + "\n",
                StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }

    private static int bright(byte[] frame, int cx, int cy, int radius) {
        int count = 0;
        for (int y = Math.max(0, cy - radius); y < Math.min(H, cy + radius); y++) {
            for (int x = Math.max(0, cx - radius); x < Math.min(W, cx + radius); x++) {
                if ((frame[y * W + x] & 0xff) > 120) {
                    count++;
                }
            }
        }
        return count;
    }

    private static boolean black(byte[] frame) {
        for (byte b : frame) {
            if (b != 0) {
                return false;
            }
        }
        return true;
    }

    @Test
    void touchesShowWhereTheyLandAndThePanelTurnsBlack() throws Exception {
        ScreenRenderer screen = new ScreenRenderer();
        byte[] before = screen.render(W, H);
        assertEquals(W * H, before.length);
        assertTrue(!black(before), "a lit screen");
        // A touch in the lower right quarter of the 1080 × 2340 display.
        event("motion action=0 source=4098 count=1 id0=0 tool0=1 x0=810.0 y0=1755.0 pressure0=1.0 meta=0");
        byte[] touched = screen.render(W, H);
        int cx = 810 * W / 1080;
        int cy = 1755 * H / 2340;
        assertTrue(bright(touched, cx, cy, 14) > bright(before, cx, cy, 14) + 10, "ring at the touch");
        assertEquals(bright(before, 30, cy, 14), bright(touched, 30, cy, 14), "nothing elsewhere on that row");

        // Typed text appears on the line under the clock, from key events and text events alike.
        event("key action=0 code=36 meta=65 flags=2 source=257 repeat=0 unicode=72 down=1 time=1");
        event("text WWWWWW");
        byte[] typed = screen.render(W, H);
        assertTrue(bright(typed, 40, 66, 12) > bright(touched, 40, 66, 12) + 10, "text drawn");

        event("power mode=0");
        assertTrue(black(screen.render(W, H)), "panel off");
        event("power mode=2");
        assertTrue(!black(screen.render(W, H)), "panel back");

        Files.writeString(dir.resolve("phone.properties"), "display.state=1\n");
        Thread.sleep(50);
        assertTrue(black(screen.render(W, H)), "display off by the power button");
    }
}
