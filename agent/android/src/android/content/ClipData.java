package android.content;

import java.util.ArrayList;
import java.util.List;

/** Clipboard contents: text items only. */
public class ClipData {
    private final CharSequence hostLabel;
    private final List<Item> hostItems = new ArrayList<>();

    public ClipData(CharSequence label, String[] mimeTypes, Item item) {
        if (item == null) {
            throw new NullPointerException("item is null");
        }
        hostLabel = label;
        hostItems.add(item);
    }

    public static ClipData newPlainText(CharSequence label, CharSequence text) {
        return new ClipData(label, new String[] {"text/plain"}, new Item(text));
    }

    public int getItemCount() { return hostItems.size(); }
    public Item getItemAt(int index) { return hostItems.get(index); }

    public static class Item {
        final CharSequence mText;

        public Item(CharSequence text) { mText = text; }

        public CharSequence getText() { return mText; }

        public CharSequence coerceToText(Context context) { return mText == null ? "" : mText; }
    }
}
