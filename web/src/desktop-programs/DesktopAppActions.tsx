// The actions of one "app:" row of the tools list: rename or recategorise it, point it at another program
// (through the system's file dialog), and delete it after asking.
import { useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, Dialog, ProblemLine, TextField, useConfirm, type Problem } from '../ui';
import { deleteProgram, editProgram, relinkProgram } from './api';
import { desktopProblem } from './messages';

export interface DesktopAppRow {
  id: string;
  name: string;
  category: string;
}

export const isDesktopAppId = (id: string) => id.startsWith('app:');

export function DesktopAppActions({ generation, app, onChanged }: { generation: number; app: DesktopAppRow; onChanged: () => void }) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(app.name);
  const [category, setCategory] = useState(app.category);
  const [problem, setProblem] = useState<Problem | null>(null);
  const { ask, dialog } = useConfirm();
  const run = (request: Promise<string | null>, after?: () => void) =>
    request.then(
      (id) => {
        setProblem(null);
        if (id !== null) {
          after?.();
          onChanged();
        }
      },
      (error: unknown) => setProblem(desktopProblem(errorCode(error))),
    );
  const remove = async () => {
    const yes = await ask({ title: `删除“${app.name}”？`, text: '删除后它不会再出现在工具列表里，程序本身不会被删除。', confirmLabel: '删除', tone: 'danger' });
    if (yes) void run(deleteProgram(generation, app.id));
  };
  return (
    <>
      <Button tone="quiet" title={`编辑 ${app.name}`} onClick={() => setEditing(true)}>
        编辑
      </Button>
      <Button tone="quiet" title={`重新选择 ${app.name} 的程序`} onClick={() => void run(relinkProgram(generation, app.id, {}))}>
        重新选择
      </Button>
      <Button tone="quiet" title={`删除 ${app.name}`} onClick={() => void remove()}>
        删除
      </Button>
      <ProblemLine problem={problem} />
      {editing && (
        <Dialog
          open
          title="编辑本机程序"
          onCancel={() => setEditing(false)}
          actions={
            <>
              <Button onClick={() => setEditing(false)}>取消</Button>
              <Button tone="primary" onClick={() => void run(editProgram(generation, app.id, name, category), () => setEditing(false))}>
                保存
              </Button>
            </>
          }
        >
          <TextField label="名称" layout="above" value={name} onInput={setName} maxLength={80} />
          <TextField label="分类" layout="above" value={category} onInput={setCategory} maxLength={60} />
          <ProblemLine problem={problem} />
        </Dialog>
      )}
      {dialog}
    </>
  );
}
