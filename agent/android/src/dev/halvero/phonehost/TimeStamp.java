package dev.halvero.phonehost;

import java.awt.Color;
import java.awt.Graphics2D;

/**
 * A machine-readable clock along the bottom of the simulated screen, for measuring
 * the delay from the phone's screen to the viewer's canvas: 40 square blocks, white
 * for a one bit, giving the low 40 bits of the wall clock in milliseconds, most
 * significant first, after a white and a black marker block. Switched on with the
 * knob screen.stamp=true.
 */
public final class TimeStamp {
    public static final int BITS = 40;

    private TimeStamp() {}

    /** Side of one block for a frame of this width. */
    public static int block(int width) {
        return Math.max(8, width / (BITS + 4));
    }

    public static void draw(Graphics2D g, int width, int height, long millis) {
        int b = block(width);
        int y = height - 2 * b;
        g.setColor(Color.BLACK);
        g.fillRect(0, y - b / 2, width, 2 * b);
        g.setColor(Color.WHITE);
        g.fillRect(b, y, b, b);
        for (int i = 0; i < BITS; i++) {
            if (((millis >>> (BITS - 1 - i)) & 1) != 0) {
                g.fillRect((i + 3) * b, y, b, b);
            }
        }
    }
}
