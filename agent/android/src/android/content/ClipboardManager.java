package android.content;

import android.os.Handler;
import dev.halvero.phonehost.ClipboardService;

/** The clipboard of the calling context's package (dev.halvero.phonehost.ClipboardService). */
public class ClipboardManager {
    private final Context mContext;

    public ClipboardManager(Context context, Handler handler) { mContext = context; }

    public void setPrimaryClip(ClipData clip) {
        if (clip == null) {
            throw new NullPointerException("clip");
        }
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < clip.getItemCount(); i++) {
            CharSequence part = clip.getItemAt(i).getText();
            if (part != null) {
                text.append(part);
            }
        }
        ClipboardService.set(mContext.getOpPackageName(), text);
    }

    public void clearPrimaryClip() { ClipboardService.clear(mContext.getOpPackageName()); }

    public ClipData getPrimaryClip() {
        String text = ClipboardService.get(mContext.getOpPackageName());
        return text == null ? null : ClipData.newPlainText(null, text);
    }

    public boolean hasPrimaryClip() { return getPrimaryClip() != null; }

    public CharSequence getText() {
        ClipData clip = getPrimaryClip();
        return clip == null || clip.getItemCount() == 0 ? null : clip.getItemAt(0).getText();
    }
}
