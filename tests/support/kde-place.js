// KWin script of kde-session.sh: the portal's "Screen Sharing" dialog stays at the top-left corner,
// and KWin's log says where its content is, so kde-dialog.py knows where to click.
function place(window) {
    if (window.caption.indexOf("Screen Sharing") != 0) return;
    function keep() {
        var frame = window.frameGeometry;
        if (frame.x != 0 || frame.y != 0)
            window.frameGeometry = {x: 0, y: 0, width: frame.width, height: frame.height};
        var content = window.bufferGeometry;
        print("quillory-dialog " + content.x + " " + content.y + " " + content.width + " " + content.height);
    }
    window.frameGeometryChanged.connect(keep);
    keep();
}
workspace.clientAdded.connect(place);
print("quillory-place-loaded");
