/*
 * Shows one texture in a frameless OpenGL window. On first use, render() creates the window's own
 * context, sharing with the given one, and calls initialize() to build the shader, VAO and quad
 * buffer; each call then draws the texture into video_rect, the largest centred rectangle of the
 * picture's aspect ratio. Mouse presses sort points into a three-by-three grid of regions: only a
 * drag that starts in the centre moves the window, and a double-click toggles full screen. All GL
 * work runs under GlDriverLock::Hold with the own context current.
 */
#include "FramelessWindow.h"

#include "GlDriverLock.h"

#include <QDateTime>
#include <QDebug>
#include <QMatrix4x4>
#include <QMouseEvent>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QResizeEvent>

namespace {

// The matrix uniform is always set to identity, so the quad's corners map straight onto the
// viewport.
const char* const kVertexShader = R"(#version 410 core
in vec4 vertex;
in vec2 coord;
uniform mat4 matrix;
out vec2 v_coord;
void main()
{
    gl_Position = matrix * vertex;
    v_coord = coord;
}
)";

// Alpha is forced to 1, so the texture's own alpha never shows through.
const char* const kFragmentShader = R"(#version 410 core
in vec2 v_coord;
out vec4 fragColor;
uniform sampler2D sampler;
void main()
{
    fragColor = vec4(texture(sampler, v_coord).rgb, 1.0);
}
)";

// Regions are row plus column: 11 and 33 are the top-left and bottom-right corners, 13 and 31 the
// other two, 12 and 32 the top and bottom edges, and 21 and 23 the sides. The centre, 22, keeps
// the arrow. Only the cursor changes; no resizing follows.
Qt::CursorShape cursorFor(int region)
{
    switch (region) {
    case 11:
    case 33:
        return Qt::SizeFDiagCursor;
    case 12:
    case 32:
        return Qt::SizeVerCursor;
    case 13:
    case 31:
        return Qt::SizeBDiagCursor;
    case 21:
    case 23:
        return Qt::SizeHorCursor;
    default:
        return Qt::ArrowCursor;
    }
}

} // namespace

FramelessWindow::FramelessWindow(QOpenGLContext* shareContext)
    : share_context(shareContext)
{
    // The surface type has to be OpenGL before the native window is created, or a GL context
    // cannot be made current on it.
    setSurfaceType(QSurface::OpenGLSurface);
    setFlags(Qt::Window | Qt::FramelessWindowHint);
}

FramelessWindow::~FramelessWindow()
{
    // A window that never drew has no context and no GL objects to free.
    if (!own_context)
        return;
    GlDriverLock::Hold driver;
    // GL objects go with their own context current.
    if (own_context->makeCurrent(this)) {
        vao.reset();
        vbo.reset();
        program.reset();
        own_context->doneCurrent();
    }
}

qint64 FramelessWindow::getSystemTime()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool FramelessWindow::event(QEvent* e)
{
    // Update requests are swallowed, and exposeEvent is empty, so Qt never triggers drawing;
    // frames come only from render().
    if (e->type() == QEvent::UpdateRequest)
        return true;
    // Closing is refused while close_enable is false, its default; entering full screen sets it
    // false again.
    if (e->type() == QEvent::Close && !close_enable) {
        e->ignore();
        return true;
    }
    return QWindow::event(e);
}

void FramelessWindow::setVideoRatio(float ratio)
{
    // Exact comparison, so only a changed ratio recomputes the rectangle.
    if (ratio == video_ratio)
        return;
    video_ratio = ratio;
    resizeVideoRect();
}

void FramelessWindow::resizeVideoRect()
{
    // A ratio of zero or below keeps the previous rectangle.
    if (video_ratio <= 0)
        return;
    const float W = float(width());
    const float H = float(height());
    float w = W;
    float h = W / video_ratio;
    // Width-limited unless that height would not fit. Example: 1920x800 at ratio 1.7778 gives
    // h=1080, which is not below 800, so h=800, w=1422.24 and x=248.88, which becomes (248, 0,
    // 1422, 800) after int truncation.
    if (!(h < H)) {
        h = H;
        w = video_ratio * H;
    }
    const float x = (W - w) / 2;
    const float y = (H - h) / 2;
    video_rect = QRect(int(x), int(y), int(w), int(h));
}

void FramelessWindow::resizeEvent(QResizeEvent* e)
{
    qDebug() << "oldSize :" << e->oldSize() << " new size :" << e->size();
    resizeVideoRect();
}

int FramelessWindow::regionAt(const QPoint& p) const
{
    const int W = width();
    const int H = height();
    // Margins are 21 px on the left, 22 on the right, 12 on top and 31 at the bottom. On an
    // 800x600 window, (5, 590) gives row 30 plus column 1, so 31.
    const int column = p.x() < 21 ? 1 : (p.x() >= W - 22 ? 3 : 2);
    const int row = p.y() < 12 ? 10 : (p.y() >= H - 31 ? 30 : 20);
    return row + column;
}

void FramelessWindow::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    dragging = true;
    // The grab point stays fixed during a drag; the move sets the position to the global cursor
    // minus this point, keeping it under the cursor.
    press_pos = e->localPos().toPoint();
    press_global = e->screenPos().toPoint();
    press_region = regionAt(press_pos);
    setCursor(cursorFor(press_region));
}

void FramelessWindow::mouseReleaseEvent(QMouseEvent*)
{
    dragging = false;
}

void FramelessWindow::mouseMoveEvent(QMouseEvent* e)
{
    // No moving while minimised, maximised or full screen.
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    // Only a left-button-only drag that began in the centre region 22 moves the window.
    if (e->buttons() != Qt::LeftButton || !dragging || press_region != 22)
        return;
    const QPoint global = e->screenPos().toPoint();
    setPosition(global.x() - press_pos.x(), global.y() - press_pos.y());
}

void FramelessWindow::mouseDoubleClickEvent(QMouseEvent*)
{
    // Leaving full screen goes through NoState and then Active; close_enable is not restored here.
    if (fullscreen_state) {
        setWindowState(Qt::WindowNoState);
        setWindowState(Qt::WindowActive);
        show();
        fullscreen_state = false;
    } else {
        setWindowState(Qt::WindowFullScreen);
        show();
        // In full screen, close events are ignored until setCloseEnable(true) is called.
        close_enable = false;
        fullscreen_state = true;
    }
    dragging = false;
}

void FramelessWindow::initialize()
{
    GlDriverLock::Hold driver;
    // A context is made here only when render() has not made one; it takes the share context's
    // format when there is one.
    if (!own_context) {
        own_context = std::make_unique<QOpenGLContext>();
        own_context->setShareContext(share_context);
        own_context->setFormat(share_context ? share_context->format() : requestedFormat());
        own_context->create();
    }
    // On failure nothing is built; render() then finds no program and only clears and swaps.
    if (!own_context->makeCurrent(this))
        return;
    // The first clear in render() uses this dark blue; render() then switches to black, so later
    // frames clear to black.
    glClearColor(0.0f, 0.1f, 0.25f, 1.0f);
    glViewport(0, 0, width(), height());

    program = std::make_unique<QOpenGLShaderProgram>();
    program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader);
    program->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader);
    // Bound before link so locations 0 and 1 match the glVertexAttribPointer calls below.
    program->bindAttributeLocation("vertex", 0);
    program->bindAttributeLocation("coord", 1);
    if (!program->link())
        qWarning() << "FramelessWindow: shader link failed" << program->log();
    matrix_uniform = program->uniformLocation("matrix");

    // The first eight floats are the four x,y corners in triangle-strip order, and the last eight
    // the matching texture coordinates; hence the byte offset 32 (8 floats × 4 bytes) for
    // attribute 1.
    static const float quad[16] = { -1, -1, -1, 1, 1, -1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1 };
    vao = std::make_unique<QOpenGLVertexArrayObject>();
    vao->create();
    vao->bind();
    vbo = std::make_unique<QOpenGLBuffer>(QOpenGLBuffer::VertexBuffer);
    vbo->create();
    vbo->bind();
    vbo->allocate(quad, sizeof(quad));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void*>(32));
    // The VAO is released first so it keeps the buffer binding and the attribute layout it
    // recorded.
    vao->release();
    vbo->release();
}

void FramelessWindow::render(unsigned texture)
{
    // Skips hidden or unexposed windows, so no context is made current on them.
    if (!isExposed() || !isVisible())
        return;
    GlDriverLock::Hold driver;
    // The first draw creates the context from requestedFormat(). initializeOpenGLFunctions() must
    // come before initialize(), which then finds the context and skips creating its own.
    if (!own_context) {
        own_context = std::make_unique<QOpenGLContext>();
        own_context->setShareContext(share_context);
        own_context->setFormat(requestedFormat());
        if (!own_context->create())
            return;
        if (!own_context->makeCurrent(this))
            return;
        initializeOpenGLFunctions();
        initialize();
    } else if (!own_context->makeCurrent(this)) {
        return;
    }
    // With scissoring off, the clear covers the whole framebuffer, so the bars outside video_rect
    // get the clear colour.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    // video_rect is in device-independent pixels and the viewport wants device pixels; at a ratio
    // of 2, a 1000-wide rectangle becomes 2000.
    const qreal dpr = devicePixelRatio();
    glViewport(int(video_rect.x() * dpr), int(video_rect.y() * dpr), int(video_rect.width() * dpr),
        int(video_rect.height() * dpr));
    // A zero texture or an unlinked program leaves only the cleared background.
    if (texture != 0 && program && program->isLinked()) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture);
        glDisable(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        program->bind();
        program->setUniformValue(matrix_uniform, QMatrix4x4());
        program->setUniformValue("sampler", 0);
        vao->bind();
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        vao->release();
        program->release();
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    own_context->swapBuffers(this);
    // While both flags are set, full screen is requested again after every frame.
    if (fullscreen_enable && fullscreen_state)
        setWindowState(Qt::WindowFullScreen);
}
