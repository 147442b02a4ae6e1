// The scene of one output window: one Renderer per layout position, placed
// at the position's rectangle (percent of the window) and stacked by its
// "z_index". The window object ("winObject") announces every change of its
// layout state through its signals; the tiles report the frame rate and size
// of their sources back through its slots.
//
// A position of type "pvw" or "pgm" is a bus tile: it shows the program's
// preview or program picture. In the preview and program windows themselves,
// position 1 is the tile that feeds the bus: it lights its source's tally and
// carries out the take, blending from its source towards the other bus's.
// Tally corners of the other tiles follow their source's tally. Nothing covers the whole canvas behind the tiles.
//
// Every source tile is a user of its source in both program mixes
// ("audioObject" and "pvwAudioObject"), under the id "<window>:<position>",
// from the moment it gets the source until the source changes or the tile
// goes; the mixers decide by the source's mix type whether it is heard. Over
// a tile the scene draws the position's name and a level meter when they are
// switched on, and dims a tile whose source sends no pictures ("loading"
// after frames stopped, or "failed") with "No signal".
import QtQuick 2.15
import SceneGraphRendering 1.0

Item {
    id: root

    readonly property bool busWindow: windowId === "pvw" || windowId === "pgm"
    // Tiles take a source's low stream; the preview and program windows'
    // own pictures go out full size, so they take the high one.
    readonly property string bandwidth: busWindow ? "high" : "low"
    // Every map below is keyed by an overlay's type, a position id or a
    // mixer user id: each is an object without a prototype, so any key,
    // "constructor" or "__proto__" too, is an own entry and reading a missing
    // one gives undefined.
    function dict() {
        return Object.create(null);
    }
    // Window-wide overlay switches and the border.
    property var windowFlags: dict()
    property bool borderEnable: false
    property string borderColour: "#8c8c8c"
    // Position id -> tile, and what each tile was last told.
    property var tiles: dict()
    property var positionFlags: dict()
    property var tallies: dict()
    // The label font and the tiles' sound level ("audio_gain").
    property string fontColour: "#ffffff"
    property int fontSize: 18
    property int audioGain: 0
    // A tile shows its source under the label the program holds for it,
    // which comes with every announcement of a source (a placement, a take,
    // a layout) and every rename: the scene keeps no names of its own, so
    // no number of names announced before can make it forget one.
    // Mixer user id ("<window>:<position>") -> the source it uses.
    property var audioUsers: dict()
    // Level meter range in dB of the source's float scale (0 dB is a tone at
    // -20 dBFS in 16-bit terms, +20 dB is 16-bit full scale).
    readonly property real meterFloor: -60
    readonly property real meterTop: 20

    // Every text the scene draws. A caller's text (a source's name, a label)
    // is shown as the characters it holds: taken for markup, it would be
    // drawn bold on air, or load the images it names from files and hosts.
    // It stays on one line, cut short at the width it is given.
    component TileText: Text {
        textFormat: Text.PlainText
        maximumLineCount: 1
        elide: Text.ElideRight
    }

    Component {
        id: tileComponent
        Renderer {
            id: tile
            // The position's rectangle in percent of the window.
            property real cellLeft: 0
            property real cellTop: 0
            property real cellRight: 0
            property real cellBottom: 0
            x: Math.round(root.width * cellLeft / 100)
            y: Math.round(root.height * cellTop / 100)
            width: Math.round(root.width * cellRight / 100) - x
            height: Math.round(root.height * cellBottom / 100) - y
            item_x: x
            item_y: y
            winW: root.width
            winH: root.height
            property int posId: 0
            // "pvw" or "pgm" for a bus tile, else empty.
            property string busType: ""
            property string patternName: ""
            property string shownSource: ""
            // The source a held take (a fader short of the end) blends towards.
            property string farSource: ""
            property bool nameShown: false
            property bool meterShown: false
            property string loadState: ""
            property real level0: root.meterFloor
            property real level1: root.meterFloor
            readonly property bool noSignal: loadState === "loading" || loadState === "failed"
            // A handler's "state" would be the item's own property.
            Connections {
                target: tile
                function onNotifyLoading(newState, progress) { tile.loadState = newState; }
            }
            // The tile emits these on the GUI thread, after the pass that saw the change.
            onFrameRateChanged: {
                if (busType === "")
                    winObject.onFrameRateChanged(posId, frameRate);
            }
            onResolutionChanged: {
                if (busType === "")
                    winObject.onAspectRatioChanged(posId, xres, yres);
            }

            // The last picture stays under a dark veil; the bus windows'
            // own pictures go out as they are.
            Rectangle {
                anchors.fill: parent
                visible: tile.noSignal && !root.busWindow
                color: "#b0000000"
                clip: true
                TileText {
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width)
                    text: qsTr("No signal")
                    color: "#ffffff"
                    font.pixelSize: Math.max(10, Math.min(root.fontSize, parent.height / 4))
                }
            }
            // The name at the bottom centre, on a dark band. The name is a
            // caller's text: it is shown as the characters it holds, on one
            // line, and cut short at the tile's edges.
            Rectangle {
                visible: tile.nameShown && tile.patternName !== ""
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: Math.round(parent.height * 0.04)
                width: Math.min(parent.width, label.implicitWidth + 8)
                height: Math.min(parent.height, label.implicitHeight + 4)
                color: "#80000000"
                clip: true
                TileText {
                    id: label
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width - 8)
                    text: tile.patternName
                    color: root.fontColour
                    font.pixelSize: root.fontSize
                }
            }
            // Two bars (left and right channel) at the right edge, filled
            // from the bottom with the level.
            Row {
                visible: tile.meterShown
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                height: Math.round(parent.height * 0.8)
                spacing: 2
                Repeater {
                    model: 2
                    Rectangle {
                        width: 6
                        height: parent.height
                        color: "#80000000"
                        Rectangle {
                            anchors.bottom: parent.bottom
                            width: parent.width
                            height: Math.round(parent.height * root.meterFraction(index === 0 ? tile.level0 : tile.level1))
                            // Not quite opaque: an opaque item would be
                            // drawn before the tile's picture and hidden by it.
                            color: "#f000e000"
                        }
                    }
                }
            }
        }
    }

    function meterFraction(level) {
        return Math.max(0, Math.min(1, (level - meterFloor) / (meterTop - meterFloor)));
    }

    // Both program mixes, where the window gave them.
    function mixers() {
        var list = [];
        if (typeof audioObject !== "undefined" && audioObject)
            list.push(audioObject);
        if (typeof pvwAudioObject !== "undefined" && pvwAudioObject)
            list.push(pvwAudioObject);
        return list;
    }

    // The tile at posId now uses source ("" for none): the new use is added
    // before the old one goes, so a source that stays is never dropped.
    function useSource(posId, source) {
        var id = windowId + ":" + posId;
        var old = audioUsers[id] || "";
        if (old === source)
            return;
        var list = mixers();
        for (var i = 0; i < list.length; ++i) {
            if (source !== "")
                list[i].addAudioSource(id, source);
            if (old !== "")
                list[i].removeAudioSource(id, old);
        }
        if (source === "")
            delete audioUsers[id];
        else
            audioUsers[id] = source;
    }

    // The uses of the positions that are gone.
    function dropUsesBut(kept) {
        for (var id in audioUsers) {
            var pos = id.substring(id.lastIndexOf(":") + 1);
            if (!kept[pos])
                useSource(pos, "");
        }
    }

    // What a tile draws for source: its label, else its name.
    function labelOf(source, name) {
        return source === "" ? "" : (name || source);
    }

    function showSource(tile, source, name) {
        tile.shownSource = source;
        if (tile.farSource === source)
            tile.farSource = "";
        tile.patternName = labelOf(source, name);
        useSource(tile.posId, source);
        tile.changeSource(source, root.bandwidth);
        updateTimers();
    }

    // Called by the window before its scene and its render thread go: every
    // tile lets go of its source at once.
    function destroyAllObjects() {
        dropUsesBut(dict());
        removeTiles();
    }

    function removeTiles() {
        for (var id in tiles)
            dropTile(tiles[id]);
        tiles = dict();
        positionFlags = dict();
        tallies = dict();
        updateTimers();
    }

    function isBus(tile) {
        return tile.busType === "pvw" || tile.busType === "pgm";
    }

    function flag(flags, key) {
        return flags !== undefined && flags[key] === true;
    }

    function applyOverlays(id) {
        var tile = tiles[id];
        if (!tile)
            return;
        var own = positionFlags[id];
        tile.showCenterCross = flag(windowFlags, "center_cross") || flag(own, "center_cross");
        tile.show16x9Area = flag(windowFlags, "safe_area") || flag(own, "safe_area");
        tile.borderColor = borderColour;
        tile.borderWidth = borderEnable ? 1 : 0;
        tile.nameShown = flag(windowFlags, "name_enable") || flag(own, "name_enable");
        tile.meterShown = !isBus(tile) && (flag(windowFlags, "vu_meter") || flag(own, "vu_meter"));
        if (!isBus(tile))
            tile.enableAudio(own === undefined || own["audio_enable"] !== false);
        updateTimers();
    }

    // A tile's place and stacking as the position describes them.
    function placeTile(tile, p) {
        var left = Number(p.x) || 0, top = Number(p.y) || 0;
        tile.cellLeft = left;
        tile.cellTop = top;
        tile.cellRight = left + (Number(p.width) || 0);
        tile.cellBottom = top + (Number(p.height) || 0);
        tile.z = Number(p.z_index) || 0;
    }

    function busTypeOf(p) {
        return p.type === "pvw" || p.type === "pgm" ? p.type : "";
    }

    // Only the bus window's own tile feeds its bus.
    function outputOf(id) {
        return busWindow && id !== 1 ? "" : windowId;
    }

    function makeTile(p) {
        var id = p.id;
        var tile = tileComponent.createObject(root, {
            "posId": id,
            "busType": busTypeOf(p),
            "pro_id": proId,
            "output": outputOf(id),
        });
        if (!tile)
            return;
        placeTile(tile, p);
        tiles[id] = tile;
        applyOverlays(id);
        if (tile.busType !== "") {
            tile.patternName = tile.busType.toUpperCase();
            tile.updateTally(tile.busType); // shows the holder's picture and starts
            return;
        }
        tile.setAudioLevel(audioGain);
        tile.startLiving();
        if (p.stream_id)
            showSource(tile, String(p.stream_id), p.pattern_name ? String(p.pattern_name) : "");
    }

    // A tile kept for the same position of the new layout: placed anew and
    // set as a new one would be, except that a source it already shows goes
    // on without a new connection.
    function reuseTile(tile, p) {
        placeTile(tile, p);
        tile.setAngle(0);
        applyOverlays(tile.posId);
        if (tile.busType !== "")
            return;
        var source = p.stream_id ? String(p.stream_id) : "";
        var name = p.pattern_name ? String(p.pattern_name) : "";
        if (source === tile.shownSource) {
            tile.patternName = labelOf(source, name);
            return;
        }
        // A new tile's corner is dark until its source's tally is looked at.
        tile.changeTallyState(0);
        showSource(tile, source, name);
    }

    function dropTile(tile) {
        tile.stopLiving();
        tile.visible = false;
        tile.parent = null;
        tile.destroy();
    }

    // A new layout keeps the tiles of positions that stay of the same kind
    // (a source tile, or a bus tile of the same bus, feeding the same
    // output): rebuilding every tile on each change would make the garbage
    // that the script engine's collector then spends the thread on.
    function layout(text) {
        var description;
        try {
            description = JSON.parse(text);
        } catch (error) {
            console.warn("layout is not JSON:", error);
            return;
        }
        var positions = description.position || [];
        var old = tiles;
        tiles = dict();
        positionFlags = dict();
        tallies = dict();
        var kept = dict();
        for (var i = 0; i < positions.length; ++i) {
            var p = positions[i];
            var id = p.id;
            var tile = old[id];
            if (tile && tiles[id] === undefined && tile.busType === busTypeOf(p) && tile.output === outputOf(id)) {
                delete old[id];
                tiles[id] = tile;
                reuseTile(tile, p);
            } else {
                makeTile(p);
            }
            tile = tiles[id];
            if (tile && !isBus(tile) && p.stream_id)
                kept[id] = true;
        }
        for (var gone in old)
            dropTile(old[gone]);
        dropUsesBut(kept);
        updateTimers();
    }

    // A source got another name: every tile showing it follows. No source
    // has the name "": the tiles that show "" are the empty ones.
    function renameSource(source, name) {
        if (source === "")
            return;
        for (var id in tiles) {
            var tile = tiles[id];
            if (!isBus(tile) && tile.shownSource === source)
                tile.patternName = name;
        }
    }

    Connections {
        target: winObject
        function onLayoutChanged(jsonString) { root.layout(jsonString); }
        function onSendSource(pos_id, source, name) {
            var tile = root.tiles[pos_id];
            if (tile && !root.isBus(tile))
                root.showSource(tile, source, name);
        }
        function onDeleteAll() {
            for (var id in root.tiles) {
                if (!root.isBus(root.tiles[id]))
                    root.showSource(root.tiles[id], "", "");
            }
        }
        function onFontChanged(color, size) {
            root.fontColour = color;
            root.fontSize = size > 0 ? size : 18;
        }
        function onAudioGainChanged(audioGain) {
            root.audioGain = audioGain;
            for (var id in root.tiles) {
                if (!root.isBus(root.tiles[id]))
                    root.tiles[id].setAudioLevel(audioGain);
            }
        }
        function onSendSingleState(pos_id, type, enable) {
            var flags = root.positionFlags[pos_id] || root.dict();
            flags[type] = enable;
            root.positionFlags[pos_id] = flags;
            root.applyOverlays(pos_id);
        }
        function onSendStateOption(type, enable) {
            root.windowFlags[type] = enable;
            for (var id in root.tiles)
                root.applyOverlays(id);
        }
        function onBorderChanged(enable, color) {
            root.borderEnable = enable !== 0;
            root.borderColour = color;
            for (var id in root.tiles)
                root.applyOverlays(id);
        }
        function onAngleChanged(pos_id, angle) {
            var tile = root.tiles[pos_id];
            if (tile)
                tile.setAngle(angle);
        }
        // The tile blends from its own source towards source. A take that
        // ends in the exchange makes source the bus's own at once, as the
        // program reads it back (its label, its use in the mixes), while the
        // picture blends over the take's time; a held one (a fader short of
        // the end) leaves the bus with its own source until a later take.
        function onTakeChanged(time, type, progress, completes, source, name, serial) {
            var tile = root.tiles[1];
            if (!root.busWindow || !tile)
                return;
            if (completes) {
                tile.shownSource = source;
                tile.farSource = "";
                tile.patternName = root.labelOf(source, name);
                root.useSource(tile.posId, source);
            } else {
                tile.farSource = source === tile.shownSource ? "" : source;
            }
            tile.doTake(time, type, progress, completes, source, serial);
        }
    }

    // The program model renames a source through one of the mixers.
    Connections {
        target: typeof audioObject !== "undefined" ? audioObject : null
        function onSourceNameChanged(source, name) { root.renameSource(source, name); }
    }
    Connections {
        target: typeof pvwAudioObject !== "undefined" ? pvwAudioObject : null
        function onSourceNameChanged(source, name) { root.renameSource(source, name); }
    }

    // A source gone from the table leaves its tiles on a dead connection:
    // they let it go and look the source up again on every pass, so they
    // find it when it comes back.
    Connections {
        target: typeof sourceManager !== "undefined" ? sourceManager : null
        function onSourceUpdated(type, srcName, address, web_url, talk_url, support_ptz, support_kvm, pvw, pgm) {
            if (type !== "none")
                return;
            for (var id in root.tiles) {
                var tile = root.tiles[id];
                if (!root.isBus(tile) && (tile.shownSource === srcName || tile.farSource === srcName))
                    tile.destroyConnection();
            }
        }
    }

    // The timers run only while they have something to look at, so that a
    // window without meters or sources does not wake the GUI thread.
    function updateTimers() {
        var meters = false, sources = false, lit = false;
        for (var id in tiles) {
            var tile = tiles[id];
            meters = meters || tile.meterShown;
            sources = sources || (!isBus(tile) && tile.shownSource !== "");
            lit = lit || (tallies[id] !== undefined && tallies[id] !== 0);
        }
        meterTimer.running = meters;
        // A corner that is lit is put out by one more look after its source went.
        tallyTimer.running = !busWindow && (sources || lit);
    }

    // Level meters of the tiles that show one.
    Timer {
        id: meterTimer
        interval: 100
        repeat: true
        running: false
        onTriggered: {
            for (var id in root.tiles) {
                var tile = root.tiles[id];
                if (!tile.meterShown)
                    continue;
                tile.level0 = tile.getVolume(0);
                tile.level1 = tile.getVolume(1);
            }
        }
    }

    // Tally corners: preview green, program red, as the sources report them.
    // The bus windows' own pictures go out as they are, without corners.
    Timer {
        id: tallyTimer
        interval: 200
        repeat: true
        running: false
        onTriggered: {
            for (var id in root.tiles) {
                var tile = root.tiles[id];
                if (root.isBus(tile))
                    continue;
                var state = tile.getTallyActive();
                if (root.tallies[id] !== state) {
                    root.tallies[id] = state;
                    tile.changeTallyState(state);
                }
            }
            root.updateTimers();
        }
    }
}
