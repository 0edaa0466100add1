// What the pet says when an action is refused; the code itself only in small print.
export function problemText(code: string): string {
  if (code === 'update_required' || code === 'update_in_progress') return '正在更新，请稍后再试';
  if (code === 'pet_surface_busy') return '正在截图，稍后再来找我';
  if (code === 'ipc_unreachable' || code === 'application_starting') return '还在准备中，请稍候';
  return '暂时没能完成，请稍后再试';
}
