package dev.halvero.phonehost;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferByte;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.time.LocalTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayDeque;
import java.util.Arrays;
import java.util.Iterator;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Draws the simulated phone screen as grey frames: the clock, the last touches, the text
 * typed so far (injected key events and the phone's own "text" events) and the display
 * size; black while the panel is powered off (by the agent) or the display is off (the
 * power button, display.state=1). Input comes from the tail of the phone's events file,
 * so it shows what was really injected.
 */
public final class ScreenRenderer {
    private static final Pattern FIELD = Pattern.compile("(\\w+)=(-?[0-9.]+)");
    private static final DateTimeFormatter CLOCK = DateTimeFormatter.ofPattern("HH:mm:ss.S");
    private static final long TOUCH_SHOW_MS = 2000;
    private static final int MAX_TEXT = 160;

    static {
        System.setProperty("java.awt.headless", "true");
    }

    private long eventsOffset;
    private final StringBuilder line = new StringBuilder();
    private final ArrayDeque<Touch> touches = new ArrayDeque<>();

    private static final class Touch {
        final float x;
        final float y;
        final long timeMs;

        Touch(float x, float y, long timeMs) {
            this.x = x;
            this.y = y;
            this.timeMs = timeMs;
        }
    }
    private final StringBuilder typed = new StringBuilder();
    private int powerMode = 2;
    private boolean touching;
    private BufferedImage image;
    private long frames;

    /** One frame of width × height grey bytes. */
    public byte[] render(int width, int height) {
        readEvents();
        if (image == null || image.getWidth() != width || image.getHeight() != height) {
            image = new BufferedImage(width, height, BufferedImage.TYPE_BYTE_GRAY);
        }
        byte[] pixels = ((DataBufferByte) image.getRaster().getDataBuffer()).getData();
        frames++;
        if (powerMode == 0 || PhoneState.displayState() == 1) {
            Arrays.fill(pixels, (byte) 0);
            return pixels.clone();
        }
        int[] display = PhoneState.displaySize();
        float sx = width / (float) display[0];
        float sy = height / (float) display[1];
        Graphics2D g = image.createGraphics();
        try {
            g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
            g.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_ON);
            g.setColor(new Color(34, 34, 34));
            g.fillRect(0, 0, width, height);
            int unit = Math.max(8, Math.min(width, height) / 12);
            g.setColor(Color.WHITE);
            g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, unit));
            g.drawString(LocalTime.now().format(CLOCK), unit / 2, unit * 2);
            g.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, Math.max(6, unit / 3)));
            g.setColor(new Color(170, 170, 170));
            g.drawString("Orvane virtual phone  " + display[0] + "x" + display[1] + "  frame " + frames, unit / 2,
                    unit * 3);
            drawText(g, width, unit);
            drawTouches(g, sx, sy, unit);
            if (PhoneState.flag("screen.stamp", false)) {
                TimeStamp.draw(g, width, height, System.currentTimeMillis());
            }
        } finally {
            g.dispose();
        }
        return pixels.clone();
    }

    private void drawText(Graphics2D g, int width, int unit) {
        g.setColor(Color.WHITE);
        g.setFont(new Font(Font.MONOSPACED, Font.PLAIN, Math.max(6, unit / 2)));
        int y = unit * 4;
        int perLine = Math.max(4, (width - unit) / Math.max(1, g.getFontMetrics().charWidth('m')));
        for (String part : typed.toString().split("\n", -1)) {
            for (int i = 0; i < part.length() || i == 0; i += perLine) {
                g.drawString(part.substring(i, Math.min(part.length(), i + perLine)), unit / 2, y);
                y += unit * 2 / 3;
            }
        }
    }

    private void drawTouches(Graphics2D g, float sx, float sy, int unit) {
        long now = System.currentTimeMillis();
        Iterator<Touch> it = touches.iterator();
        while (it.hasNext()) {
            Touch t = it.next();
            long age = Math.max(0, now - t.timeMs);
            if (age > TOUCH_SHOW_MS && !(touching && t == touches.peekLast())) {
                it.remove();
                continue;
            }
            int shade = (int) Math.max(60, 255 - age * 195 / TOUCH_SHOW_MS);
            int r = Math.max(4, unit / 2);
            g.setColor(new Color(shade, shade, shade));
            g.setStroke(new BasicStroke(Math.max(2, unit / 12f)));
            g.drawOval((int) (t.x * sx) - r, (int) (t.y * sy) - r, 2 * r, 2 * r);
        }
    }

    private void readEvents() {
        try (RandomAccessFile file = new RandomAccessFile(PhoneState.eventsFile().toFile(), "r")) {
            long size = file.length();
            if (size < eventsOffset) {
                eventsOffset = 0;
            }
            if (size == eventsOffset) {
                return;
            }
            byte[] data = new byte[(int) Math.min(size - eventsOffset, 1 << 20)];
            file.seek(eventsOffset);
            file.readFully(data);
            eventsOffset += data.length;
            for (char c : new String(data, StandardCharsets.UTF_8).toCharArray()) {
                if (c == '\n') {
                    apply(line.toString());
                    line.setLength(0);
                } else {
                    line.append(c);
                }
            }
        } catch (IOException e) {
            // No events yet.
        }
    }

    private void apply(String event) {
        String[] words = event.split(" ", 3);
        if (words.length < 3) {
            return;
        }
        long time = parseLong(words[0]);
        if (words[1].equals("text")) {
            // Text typed by the phone's own `input text` command.
            appendTyped(words[2]);
            return;
        }
        Matcher m = FIELD.matcher(words[2]);
        java.util.Map<String, String> f = new java.util.HashMap<>();
        while (m.find()) {
            f.put(m.group(1), m.group(2));
        }
        switch (words[1]) {
            case "power":
                powerMode = (int) parseLong(f.get("mode"));
                break;
            case "motion": {
                int action = (int) parseLong(f.get("action")) & 0xff;
                int count = (int) parseLong(f.get("count"));
                for (int i = 0; i < count; i++) {
                    if (f.containsKey("x" + i)) {
                        touches.add(new Touch(Float.parseFloat(f.get("x" + i)), Float.parseFloat(f.get("y" + i)), time));
                    }
                }
                touching = action == 0 || action == 2 || action == 5;
                while (touches.size() > 24) {
                    touches.removeFirst();
                }
                break;
            }
            case "key": {
                if (parseLong(f.get("action")) != 0) {
                    break;
                }
                int code = (int) parseLong(f.get("code"));
                int unicode = (int) parseLong(f.get("unicode"));
                if (code == 67 && typed.length() > 0) {
                    typed.setLength(typed.length() - 1);
                } else if (unicode != 0) {
                    appendTyped(new String(Character.toChars(unicode)));
                }
                break;
            }
            default:
                break;
        }
    }

    private void appendTyped(String text) {
        typed.append(text);
        if (typed.length() > MAX_TEXT) {
            typed.delete(0, typed.length() - MAX_TEXT);
        }
    }

    private static long parseLong(String s) {
        try {
            return s == null ? 0 : Long.parseLong(s);
        } catch (NumberFormatException e) {
            return 0;
        }
    }
}
